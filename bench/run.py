#!/usr/bin/env python3
"""Benchmarks vok against Lua 5.4, Python 3 and PHP 8.

    python3 bench/run.py [--runs N] [--only fib,loops] [--wall | --instructions] [--no-install]
                         [--lib | --no-lib] [--lib-runs N] [--web]
                         [--fastcgi]

Steps:
  1. installs what is missing with apt-get: the build dependencies
     (scripts/install-deps.sh) and the peers (bench/install-peers.sh); a peer
     that still cannot be found is skipped with a note;
  2. builds vok in Release into build-bench/ with cmake and Ninja;
  3. runs every program once in every language and fails loudly unless all
     of them print the same checksum;
  4. runs the programs round-robin over the languages --runs times, takes
     the median of each, and prints a table with the ratio vok/peer for each
     peer and, on the last line, the geometric mean of each ratio.

A second table follows for the standard library (bench/lib_table.py): the
JSON, md5 and regex builtins against Python's json and re and the md5sum
tool; --lib prints only that table, --no-lib only the first one. Its
timings subtract a baseline run, which makes them noisier, so it takes
more runs (--lib-runs, default 9).

--web runs the web benchmark instead (bench/web.py: `vok --serve` against
nginx and `php -S` under wrk); --no-install passes through to it.
--scaling runs the scaling table instead (bench/scaling.py: operations a
script repeats, at n to 8n, per element against Python and PHP).
--fastcgi runs the FastCGI benchmark instead (bench/fastcgi.py: `vok --fcgi`
against php-fpm and php-cgi, all behind nginx, under wrk); --no-install
passes through to it as well.

Time is the CPU time (user + system) of the child process by default, which
stays steady on a busy machine; --wall measures elapsed time instead. Either
way the process start-up is included. Every program runs on the same CPU
(the first one this process may use; --cpu N picks another, --cpu any lets
the system choose): on machines whose CPUs differ in speed, a virtual
machine whose second CPU shares a core with a busy neighbour for one,
letting each run land anywhere would compare the CPUs rather than the
languages.

--instructions counts the instructions each program executes instead of
timing it (one run each under valgrind's callgrind, slow but the same on
every run): on a shared or virtual machine, where times move with the
neighbours, it is the steady guide for changes to the interpreter.
"""

import argparse
import math
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

import lib_table

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PROGRAMS_DIR = os.path.join(HERE, "programs")
BUILD_DIR = os.path.join(ROOT, "build-bench")
VOK = os.path.join(BUILD_DIR, "vok")

# Program names, in table order. Each one is programs/<name>.<extension>.
PROGRAMS = ["fib", "loops", "mandel", "strings", "sieve", "dict", "closure", "method"]

# (name in the table, file extension, candidate commands in order of preference).
# The Debian python3 comes before whatever python3 is first on PATH so that a
# version-manager shim does not add its own start-up time.
PEERS = [
    ("lua", "lua", ["lua5.4", "lua"]),
    ("python", "py", ["/usr/bin/python3", "python3"]),
    ("php", "php", ["php8.2", "php"]),
]

TIMEOUT = 120  # seconds for one run of one program


def fail(message):
    sys.stdout.flush()
    print(f"\nFAIL: {message}", file=sys.stderr)
    sys.exit(1)


def install_packages():
    """The build dependencies first (a failure there stops the run), then the peers."""
    result = subprocess.run(["sh", os.path.join(ROOT, "scripts", "install-deps.sh")])
    if result.returncode != 0:
        fail("installing the build dependencies failed (scripts/install-deps.sh)")
    result = subprocess.run(["sh", os.path.join(HERE, "install-peers.sh")])
    if result.returncode != 0:
        print("note: installing the peers with apt-get failed; missing peers are skipped")


def version_of(command, expect):
    """The first line of `command --version` if it mentions `expect`, else None."""
    try:
        out = subprocess.run([command, "-v"] if "lua" in command else [command, "--version"],
                             capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return None
    text = (out.stdout or out.stderr).strip().splitlines()
    if not text or expect not in text[0]:
        return None
    return text[0]


def find_peers():
    expected = {"lua": "Lua 5.4", "python": "Python 3", "php": "PHP 8"}
    found = []
    for name, ext, candidates in PEERS:
        chosen = None
        for c in candidates:
            path = c if os.path.isabs(c) else shutil.which(c)
            if not path or not os.access(path, os.X_OK):
                continue
            version = version_of(path, expected[name])
            if version:
                chosen = (name, ext, path, version)
                break
        if chosen:
            found.append(chosen)
        else:
            print(f"note: {expected[name]} not found ({', '.join(candidates)}); skipping {name}")
    return found


def build_vok():
    for tool in ("cmake", "ninja"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (run sh scripts/install-deps.sh)")
    steps = [
        ["cmake", "-S", ROOT, "-B", BUILD_DIR, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
        ["cmake", "--build", BUILD_DIR, "--target", "vok"],
    ]
    for step in steps:
        result = subprocess.run(step, capture_output=True, text=True)
        if result.returncode != 0:
            sys.stdout.write(result.stdout)
            sys.stderr.write(result.stderr)
            fail("building vok failed: " + " ".join(step))
    if not os.access(VOK, os.X_OK):
        fail(f"the build did not produce {VOK}")
    # Keeps the build tree out of `git status`, as a build system would.
    ignore = os.path.join(BUILD_DIR, ".gitignore")
    if not os.path.exists(ignore):
        with open(ignore, "w") as f:
            f.write("*\n")


def run_once(command, cwd=PROGRAMS_DIR):
    """Runs command in cwd; returns (output, cpu seconds, wall seconds)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT,
                                cwd=cwd)
    except subprocess.TimeoutExpired:
        fail(f"{' '.join(command)} ran longer than {TIMEOUT} s")
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if result.returncode != 0:
        fail(f"{' '.join(command)} exited with status {result.returncode}\n"
             f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result.stdout.strip(), cpu, wall


def count_instructions(command, cwd=PROGRAMS_DIR):
    """Runs command under callgrind; returns the instructions it executed."""
    counted = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command
    try:
        result = subprocess.run(counted, capture_output=True, text=True, timeout=TIMEOUT * 20, cwd=cwd)
    except subprocess.TimeoutExpired:
        fail(f"{' '.join(counted)} ran too long")
    found = re.search(r"Collected : (\d+)", result.stderr)
    if result.returncode != 0 or not found:
        fail(f"{' '.join(counted)} failed (status {result.returncode})\n{result.stderr[-2000:]}")
    return int(found.group(1))


def commands_for(program, languages):
    out = []
    for name, ext, path, _ in languages:
        source = os.path.join(PROGRAMS_DIR, f"{program}.{ext}")
        if not os.path.isfile(source):
            fail(f"missing program {source}")
        out.append((name, [path, source]))
    return out


def check_outputs(programs, languages):
    """Runs everything once (also a warm-up); returns {program: checksum}."""
    expected = {}
    for program in programs:
        outputs = {}
        for name, command in commands_for(program, languages):
            outputs[name], _, _ = run_once(command)
        if len(set(outputs.values())) != 1:
            lines = "\n".join(f"  {name:7} {out!r}" for name, out in outputs.items())
            fail(f"checksum mismatch in {program}:\n{lines}")
        expected[program] = outputs["vok"]
        print(f"  {program:8} checksum {expected[program]}")
    return expected


def pin_to_cpu(parser, choice):
    """Pins this process, and so every program it starts, to one CPU."""
    if choice == "any" or not hasattr(os, "sched_setaffinity"):
        return
    allowed = sorted(os.sched_getaffinity(0))
    if choice and (not choice.isdigit() or int(choice) not in allowed):
        parser.error(f"--cpu must be 'any' or one of {', '.join(map(str, allowed))}")
    cpu = int(choice) if choice else allowed[0]
    os.sched_setaffinity(0, {cpu})
    print(f"running every program on CPU {cpu}")


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def main():
    parser = argparse.ArgumentParser(description="Benchmarks vok against Lua, Python and PHP.")
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each program (default 5)")
    parser.add_argument("--only", default="", help="comma-separated program names to run")
    measure = parser.add_mutually_exclusive_group()
    measure.add_argument("--wall", action="store_true", help="measure elapsed time, not CPU time")
    measure.add_argument("--instructions", action="store_true",
                         help="count executed instructions with valgrind instead of timing (one run each)")
    parser.add_argument("--no-install", action="store_true", help="do not install missing packages")
    parser.add_argument("--cpu", default="",
                        help="the CPU every program runs on (default: the first allowed; 'any': no pinning)")
    parser.add_argument("--lib-runs", type=int, default=9,
                        help="timed runs of each standard-library program (default 9)")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--lib", action="store_true", help="only the standard-library table")
    group.add_argument("--no-lib", action="store_true", help="only the language table")
    parser.add_argument("--web", action="store_true",
                        help="run the web benchmark (bench/web.py) instead of these tables")
    parser.add_argument("--fastcgi", action="store_true",
                        help="run the FastCGI benchmark (bench/fastcgi.py) instead of these tables")
    parser.add_argument("--scaling", action="store_true",
                        help="run the scaling table (bench/scaling.py) instead of these tables")
    args = parser.parse_args()
    if args.fastcgi:
        import fastcgi
        fastcgi.main(["--no-install"] if args.no_install else [])
        return
    if args.web:
        import web
        web.main(["--no-install"] if args.no_install else [])
        return
    if args.scaling:
        import scaling
        if not args.no_install:
            install_packages()
        pin_to_cpu(parser, args.cpu)
        peers = find_peers()
        build_vok()
        scaling.main(VOK, next((path for name, _, path, _ in peers if name == "python"), None))
        return
    if args.runs < 1 or args.lib_runs < 1:
        parser.error("--runs and --lib-runs must be at least 1")

    programs = [] if args.lib else PROGRAMS
    lib_names = [] if args.no_lib or args.instructions else lib_table.NAMES
    if args.only:
        chosen = [p.strip() for p in args.only.split(",") if p.strip()]
        unknown = [p for p in chosen if p not in PROGRAMS + lib_table.NAMES]
        if unknown:
            parser.error(f"unknown programs: {', '.join(unknown)} "
                         f"(known: {', '.join(PROGRAMS + lib_table.NAMES)})")
        programs = [p for p in chosen if p in programs]
        lib_names = [p for p in chosen if p in lib_names]

    if not args.no_install:
        install_packages()
    pin_to_cpu(parser, args.cpu)
    peers = find_peers()
    print("building vok (Release) in build-bench/ ...")
    build_vok()
    vok_version = subprocess.run([VOK, "-v"], capture_output=True, text=True).stdout.strip()
    languages = [("vok", "vok", VOK, vok_version)] + peers
    for name, _, path, version in languages:
        print(f"  {name:7} {version}  ({path})")

    if programs:
        language_table(args, programs, languages, peers)
    if lib_names:
        python = next((path for name, _, path, _ in peers if name == "python"), None)
        if not python:
            print("note: Python 3 not found; the library table shows vok alone for json and re")
        lib_table.run_table(args, run_once, fail, VOK, python, BUILD_DIR, lib_names)


def language_table(args, programs, languages, peers):
    print("checking outputs ...")
    expected = check_outputs(programs, languages)

    samples = {(p, name): [] for p in programs for name, *_ in languages}
    started = time.perf_counter()
    if args.instructions:
        if not shutil.which("valgrind"):
            fail("--instructions needs valgrind (apt-get install valgrind)")
        print("counting instructions under callgrind, one run each ...")
        for program in programs:
            for name, command in commands_for(program, languages):
                samples[(program, name)].append(count_instructions(command) / 1e6)
            print(f"  {program} done ({time.perf_counter() - started:.0f} s)")
    else:
        metric = "wall" if args.wall else "cpu"
        print(f"timing: {args.runs} runs each, round-robin, median of {metric} time ...")
        for run in range(args.runs):
            for program in programs:
                for name, command in commands_for(program, languages):
                    out, cpu, wall = run_once(command)
                    if out != expected[program]:
                        fail(f"{name} {program} printed {out!r}, expected {expected[program]!r}")
                    samples[(program, name)].append(wall if args.wall else cpu)
            print(f"  run {run + 1}/{args.runs} done ({time.perf_counter() - started:.0f} s)")

    medians = {key: statistics.median(values) for key, values in samples.items()}
    peer_names = [name for name, *_ in peers]
    header = ["program", "vok"]
    for name in peer_names:
        header += [name, f"vok/{name}"]
    rows = []
    ratios = {name: [] for name in peer_names}
    for program in programs:
        number = "{:.0f}" if args.instructions else "{:.3f}"
        vok_time = medians[(program, "vok")]
        row = [program, number.format(vok_time)]
        for name in peer_names:
            peer_time = medians[(program, name)]
            ratio = vok_time / max(peer_time, 1e-6)
            ratios[name].append(ratio)
            row += [number.format(peer_time), f"{ratio:.2f}"]
        rows.append(row)
    footer = ["geomean", ""]
    for name in peer_names:
        footer += ["", f"{geometric_mean(ratios[name]):.2f}"]

    widths = [max(len(r[i]) for r in [header] + rows + [footer]) for i in range(len(header))]

    def line(cells):
        first = cells[0].ljust(widths[0])
        rest = [c.rjust(w) for c, w in zip(cells[1:], widths[1:])]
        return "  ".join([first] + rest)

    if args.instructions:
        print("\nmillions of instructions executed, start-up included (ratio > 1: vok executes more)")
    else:
        print(f"\nmedian {metric} seconds of {args.runs} runs (ratio > 1: vok is slower)")
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row))
    print(line(footer))


if __name__ == "__main__":
    main()
