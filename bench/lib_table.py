"""The standard-library table of bench/run.py: vok's JSON, md5 and regex
builtins against Python's json and re modules and the md5sum tool.

Every operation is a pair of programs in bench/stdlib/: one that loads the
data and performs the operation, and a baseline that performs everything
before it (loading the data, and for 转JSON also parsing it). Both run as
whole processes, round-robin with the peer's pair; the time of the
operation is the median over the runs of (program - baseline). md5sum has
no baseline: its whole process, reading the file included, is timed.

The data is generated deterministically into build-bench/bench-data/
before anything is timed.
"""

import json
import os
import random
import shutil
import statistics
import subprocess
import time
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
STDLIB_DIR = os.path.join(HERE, "stdlib")

JSON_BYTES = 5 * 1024 * 1024
MD5_BYTES = 64 * 1024 * 1024
TEXT_BYTES = 1024 * 1024

# (name, data file, program, baseline, peer kind, peer target text).
# Peer kind "python" runs stdlib/<program>.py and <baseline>.py; "md5sum"
# runs md5sum on the data file.
OPERATIONS = [
    ("解JSON", "doc.json", "json_parse", "json_load", "python", "no slower"),
    ("转JSON", "doc.json", "json_dump", "json_parse", "python", "no slower"),
    ("md5", "blob.bin", "md5", "md5_load", "md5sum", ">= 1/2 throughput"),
    ("正则 \\b\\w+\\b", "text.txt", "regex_word", "regex_load", "python", "no slower"),
    ("正则 (\\d{4})-(\\d\\d)-(\\d\\d)", "text.txt", "regex_date", "regex_load", "python", "no slower"),
    ("正则 error|warning|…", "text.txt", "regex_alt", "regex_load", "python", "no slower"),
    ("正则 [aeiou]{2,}", "text.txt", "regex_class", "regex_load", "python", "no slower"),
]
NAMES = [op[2] for op in OPERATIONS]

WORDS = ("the of and to in is was for on that with as by at from this be are it an or have not "
         "server client request response buffer cache queue thread socket packet value index table "
         "column record query update delete insert select header footer stream parser token").split()
KEYWORDS = ["error", "warning", "fatal", "timeout"]


# --- Data ---------------------------------------------------------------------------

def make_document(rng):
    """A list of records: a few keys each, nested lists and objects, strings
    with escapes, integers and floats; about JSON_BYTES as written. The
    strings stay ASCII so that Python can write them on its fast default
    path and still produce the same bytes as vok."""
    pieces = ["plain", "tab\there", "line\nbreak", 'quote"d', "back\\slash", "cr\r\n",
              "ctl\u0001x\u001f", "slash/ok", "form\ffeed", "mixed \"a\"\t\\b\n"]
    records = []
    size = 2
    i = 0
    while size < JSON_BYTES:
        name = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
        record = {
            "id": i,
            "name": name + " " + rng.choice(pieces),
            "score": round(rng.uniform(-1000, 1000), rng.randint(0, 4)) * 1.0,
            "count": rng.randint(-100000, 1000000),
            "active": rng.random() < 0.5,
            "tags": [rng.choice(WORDS) for _ in range(rng.randint(0, 5))],
            "pos": {"x": round(rng.uniform(0, 1), 6), "y": rng.randint(0, 4096)},
            "note": None if rng.random() < 0.7 else rng.choice(pieces) * 2,
        }
        if rng.random() < 0.2:
            record["samples"] = [rng.randint(0, 999) for _ in range(rng.randint(1, 8))]
        text = json.dumps(record, separators=(",", ":"))
        size += len(text) + 1
        records.append(record)
        i += 1
    return json.dumps(records, separators=(",", ":"))


def make_text(rng):
    """About TEXT_BYTES of ASCII log-like lines: words, dates, keywords, numbers."""
    lines = []
    size = 0
    while size < TEXT_BYTES:
        parts = []
        if rng.random() < 0.6:
            parts.append(f"{rng.randint(1990, 2030)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}")
        for _ in range(rng.randint(4, 14)):
            r = rng.random()
            if r < 0.05:
                parts.append(rng.choice(KEYWORDS).upper() if r < 0.01 else rng.choice(KEYWORDS))
            elif r < 0.15:
                parts.append(str(rng.randint(0, 99999)))
            elif r < 0.18:
                parts.append(f"{rng.randint(0, 9999)}-{rng.randint(0, 99)}-{rng.randint(0, 999)}")
            else:
                parts.append(rng.choice(WORDS))
        line = " ".join(parts) + rng.choice([".", ",", ";", ":", ""])
        lines.append(line)
        size += len(line) + 1
    return "\n".join(lines) + "\n"


def write_if_changed(path, data):
    if os.path.exists(path) and os.path.getsize(path) == len(data):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    with open(path, "wb") as f:
        f.write(data)


def generate_data(data_dir):
    os.makedirs(data_dir, exist_ok=True)
    write_if_changed(os.path.join(data_dir, "doc.json"), make_document(random.Random(1)).encode("ascii"))
    write_if_changed(os.path.join(data_dir, "text.txt"), make_text(random.Random(2)).encode("ascii"))
    write_if_changed(os.path.join(data_dir, "blob.bin"), random.Random(3).randbytes(MD5_BYTES))


# --- Running --------------------------------------------------------------------------

def display_width(text):
    """Terminal columns of text: wide (CJK) characters take two."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def check_json_bytes(run_once, fail, vok, data_dir):
    """Once, outside the timing: vok's 转JSON output must equal Python's byte for byte."""
    out_path = os.path.join(data_dir, "doc.vok.json")
    run_once([vok, "-e", '写文件("doc.vok.json", 转JSON(解JSON(读文件("doc.json"))))'], data_dir)
    with open(os.path.join(data_dir, "doc.json"), encoding="ascii") as f:
        want = json.dumps(json.loads(f.read()), separators=(",", ":")).encode("ascii")
    with open(out_path, "rb") as f:
        got = f.read()
    os.remove(out_path)
    if got != want:
        at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
        fail(f"转JSON output differs from Python's json.dumps at byte {at}:\n"
             f"  vok    {got[max(0, at - 40):at + 40]!r}\n  python {want[max(0, at - 40):at + 40]!r}")
    print(f"  转JSON output equals Python's json.dumps byte for byte ({len(got)} bytes)")


def median_difference(program, baseline):
    """Median over the runs of program - baseline (never below zero)."""
    return max(0.0, statistics.median(p - b for p, b in zip(program, baseline)))


def run_table(args, run_once, fail, vok, python, build_dir, names):
    """Prints the library table; run_once(command, cwd) -> (out, cpu, wall).
    Uses args.lib_runs runs and args.wall."""
    runs = args.lib_runs
    data_dir = os.path.join(build_dir, "bench-data")
    md5sum = shutil.which("md5sum")
    operations = [op for op in OPERATIONS if op[2] in names]
    print(f"\nlibrary table: generating data in {os.path.relpath(data_dir)}/ ...")
    generate_data(data_dir)

    # Every distinct command once: key -> command line.
    commands = {}
    for _, data, program, baseline, kind, _ in operations:
        for p in (program, baseline):
            commands[("vok", p)] = [vok, os.path.join(STDLIB_DIR, p + ".vok")]
            if kind == "python" and python:
                commands[("python", p)] = [python, os.path.join(STDLIB_DIR, p + ".py")]
        if kind == "md5sum" and md5sum:
            commands[("md5sum", program)] = [md5sum, data]

    def checksum(key, out):
        return out.split()[0] if key[0] == "md5sum" else out

    print("checking outputs ...")
    if any(op[2] == "json_dump" for op in operations):
        check_json_bytes(run_once, fail, vok, data_dir)
    expected = {}
    for key, command in commands.items():
        out, _, _ = run_once(command, data_dir)
        expected[key] = checksum(key, out)
    for name, _, program, baseline, kind, _ in operations:
        for p in (program, baseline):
            peer = ("md5sum" if kind == "md5sum" else "python", p)
            if peer in expected and expected[peer] != expected[("vok", p)]:
                fail(f"checksum mismatch in {p} ({name}):\n"
                     f"  vok     {expected[('vok', p)]!r}\n  {peer[0]:7} {expected[peer]!r}")
        print(f"  {program:11} checksum {expected[('vok', program)]}")

    metric = "wall" if args.wall else "cpu"
    print(f"timing: {runs} runs each, round-robin, median of {metric} time ...")
    samples = {key: [] for key in commands}
    started = time.perf_counter()
    for run in range(runs):
        for key, command in commands.items():
            out, cpu, wall = run_once(command, data_dir)
            if checksum(key, out) != expected[key]:
                fail(f"{key[0]} {key[1]} printed {out!r}, expected {expected[key]!r}")
            samples[key].append(wall if args.wall else cpu)
        print(f"  run {run + 1}/{runs} done ({time.perf_counter() - started:.0f} s)")

    header = ["operation", "data", "vok ms", "peer", "peer ms", "vok/peer", "vok MB/s", "peer MB/s", "target", "met"]
    rows = []
    for name, data, program, baseline, kind, target in operations:
        vok_time = median_difference(samples[("vok", program)], samples[("vok", baseline)])
        mb = os.path.getsize(os.path.join(data_dir, data)) / (1024 * 1024)
        if kind == "md5sum":
            peer_key = ("md5sum", program)
            peer_time = statistics.median(samples[peer_key]) if peer_key in samples else None
        else:
            peer_key = ("python", program)
            peer_time = (median_difference(samples[peer_key], samples[("python", baseline)])
                         if peer_key in samples else None)
        row = [name, f"{mb:.1f} MB", f"{vok_time * 1000:.1f}", kind]
        if peer_time is None:
            row += ["-", "-", f"{mb / max(vok_time, 1e-6):.0f}", "-", target, "-"]
        else:
            ratio = vok_time / max(peer_time, 1e-6)
            met = ratio <= 2.0 if kind == "md5sum" else ratio <= 1.0
            row += [f"{peer_time * 1000:.1f}", f"{ratio:.2f}",
                    f"{mb / max(vok_time, 1e-6):.0f}", f"{mb / max(peer_time, 1e-6):.0f}",
                    target, "yes" if met else "NO"]
        rows.append(row)

    widths = [max(display_width(r[i]) for r in [header] + rows) for i in range(len(header))]

    def line(cells):
        first = cells[0] + " " * (widths[0] - display_width(cells[0]))
        rest = [" " * (w - display_width(c)) + c for c, w in zip(cells[1:], widths[1:])]
        return "  ".join([first] + rest)

    print(f"\nstandard library: median of {runs} runs of {metric} time of (whole program - baseline"
          f" that only loads the data;")
    print("  for 转JSON the baseline also parses it); md5sum is timed as a whole process, reading included.")
    print("  Targets: vok no slower than Python (json, re); md5 at least half the throughput of md5sum.")
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row))
