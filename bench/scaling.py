"""The scaling table of bench/run.py (--scaling): operations a script
repeats n times, at n, 2n, 4n and 8n, as time per element side by side
with Python 3 (and PHP's `.=` for appending to a string), with the peak
memory of each run.

Each program is generated with its n; its time is the CPU time of the
whole process less that of the same program at n = 0 (the start-up), so
the table shows what one more element costs. A cost that grows with the
work shows as a time per element that grows down the column; the last
column of the summary, largest over smallest, is 1 for a flat one.
"""

import os
import shutil
import subprocess
import tempfile

BASE_N = 125_000
SCALES = [1, 2, 4, 8]

# (name, vok program, python program, php program or None). "{n}" is the
# element count. Python's programs run inside a function, as Python code
# that cares about speed does; PHP's too.
OPERATIONS = [
    ("dict: d[\"k\"+i] = i, then read back",
     """设 d = {{}}
每 i 在 范围({n})
    d["k" + 转字(i)] = i
终
设 t = 0
每 i 在 范围({n})
    t = t + d["k" + 转字(i)]
终
打印(t)
""",
     """def main():
    d = {{}}
    for i in range({n}):
        d["k" + str(i)] = i
    t = 0
    for i in range({n}):
        t = t + d["k" + str(i)]
    print(t)
main()
""",
     None),
    ("string: s = s + \"ab\"",
     """设 s = ""
每 i 在 范围({n})
    s = s + "ab"
终
打印(长度(s))
""",
     """def main():
    s = ""
    for i in range({n}):
        s = s + "ab"
    print(len(s))
main()
""",
     """<?php function main() {{ $s = ""; for ($i = 0; $i < {n}; $i++) {{ $s .= "ab"; }} echo strlen($s), "\\n"; }} main();
"""),
    ("string: s = s + \"<td>\" + i + \"</td>\"",
     """设 s = ""
每 i 在 范围({n})
    s = s + "<td>" + 转字(i) + "</td>"
终
打印(长度(s))
""",
     """def main():
    s = ""
    for i in range({n}):
        s = s + "<td>" + str(i) + "</td>"
    print(len(s))
main()
""",
     """<?php function main() {{ $s = ""; for ($i = 0; $i < {n}; $i++) {{ $s .= "<td>" . $i . "</td>"; }} echo strlen($s), "\\n"; }} main();
"""),
    ("list in a dict: 追加(d[\"l\"], i)",
     """设 d = {{l: []}}
每 i 在 范围({n})
    追加(d["l"], i)
终
打印(长度(d["l"]))
""",
     """def main():
    d = {{"l": []}}
    for i in range({n}):
        d["l"].append(i)
    print(len(d["l"]))
main()
""",
     None),
    ("100-byte appends (memory)",
     """设 块 = 重复("x", 100)
设 s = ""
每 i 在 范围({n})
    s = s + 块
终
打印(长度(s))
""",
     """def main():
    block = "x" * 100
    s = ""
    for i in range({n}):
        s = s + block
    print(len(s))
main()
""",
     None),
]


def timed(command, source, suffix, work):
    """CPU seconds and peak RSS of a program, as the median of three runs."""
    path = os.path.join(work, "program" + suffix)
    with open(path, "w") as f:
        f.write(source)
    runs = []
    for _ in range(3):
        process = subprocess.Popen(command + [path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        out = process.stdout.read().decode().strip()
        err = process.stderr.read().decode(errors="replace")
        process.stdout.close()
        process.stderr.close()
        if status != 0:
            raise RuntimeError(f"{' '.join(command)} failed on\n{source}\n{err}")
        runs.append((usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, out))
    runs.sort()
    return runs[1]


def run_table(vok, python, php):
    print()
    print("scaling: time per element (ns) and peak RSS (MiB); CPU time less start-up, median of 3 runs")
    header = (f"{'operation':40} {'n':>8} {'vok ns':>7} {'peer':>7} {'peer ns':>8} {'ratio':>6} "
              f"{'vok MiB':>8} {'peer MiB':>9}")
    print(header)
    print("-" * len(header))
    summary = []
    with tempfile.TemporaryDirectory() as work:
        for name, vok_src, py_src, php_src in OPERATIONS:
            if php_src and php:
                peer_name, peer_cmd, peer_src, suffix = "php", [php], php_src, ".php"
            elif python:
                peer_name, peer_cmd, peer_src, suffix = "python", [python], py_src, ".py"
            else:
                peer_name, peer_cmd, peer_src, suffix = "-", None, None, None
            base_vok = timed([vok], vok_src.format(n=0), ".vok", work)[0]
            base_peer = timed(peer_cmd, peer_src.format(n=0), suffix, work)[0] if peer_cmd else 0
            per_element = []
            for scale in SCALES:
                n = BASE_N * scale
                t, rss, out = timed([vok], vok_src.format(n=n), ".vok", work)
                vok_ns = max(t - base_vok, 0) / n * 1e9
                per_element.append(vok_ns)
                peer_ns = ratio = prss = float("nan")
                if peer_cmd:
                    pt, prss, pout = timed(peer_cmd, peer_src.format(n=n), suffix, work)
                    if pout != out:
                        raise RuntimeError(f"{name}: vok printed {out!r}, {peer_name} {pout!r}")
                    peer_ns = max(pt - base_peer, 0) / n * 1e9
                    ratio = vok_ns / peer_ns if peer_ns > 0 else float("inf")
                print(f"{name[:40]:40} {n:8d} {vok_ns:7.0f} {peer_name:>7} {peer_ns:8.0f} {ratio:6.2f} "
                      f"{rss:8.1f} {prss:9.1f}")
            smallest = min(per_element)
            summary.append((name, max(per_element) / smallest if smallest > 0 else float("inf")))
    print()
    print("flatness (vok): largest over smallest time per element")
    for name, flat in summary:
        print(f"  {name[:40]:40} {flat:6.2f}")


def main(vok, python):
    run_table(vok, python, shutil.which("php8.2") or shutil.which("php"))
