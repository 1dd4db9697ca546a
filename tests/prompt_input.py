#!/usr/bin/env python3
"""Feeds the interactive prompt input it must survive: random bytes, NUL
bytes, lines far longer than its line buffer, unfinished blocks that grow
past the input buffer. The prompt must read it all and end with status 0.

usage: prompt_input.py VOK
"""
import random
import subprocess
import sys


def feed(vok, data):
    p = subprocess.run([vok, "-i"], input=data, capture_output=True, timeout=120)
    return p.returncode, p.stderr


def main():
    vok = sys.argv[1]
    rng = random.Random(20261213)
    inputs = {
        "random bytes": bytes(rng.randrange(256) for _ in range(200_000)),
        "NUL bytes inside lines": b"\x00".join([b"\xe6\x89\x93\xe5\x8d\xb0(1)\n"] * 200),
        "a line of 1 MB": b"x" * 1_000_000 + b"\n",
        "a line of 1 MB of code": "打印(".encode() + b"1+" * 500_000 + b"1)\n",
        "an unfinished block past the input buffer": "若 真\n".encode() + ('打印("' + "x" * 4000 + '")\n').encode() * 20,
        "an unfinished string": b'"abc\\\n' * 10_000,
    }
    failed = 0
    for name, data in inputs.items():
        code, err = feed(vok, data)
        if code != 0 or b"Sanitizer" in err or b"runtime error" in err:
            failed += 1
            print(f"FAIL {name}: exit {code}\n{err[-2000:].decode('utf-8', 'replace')}")
    print(f"{len(inputs) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
