#!/usr/bin/env python3
"""Runs the script cases of one .vokt file against a vok binary.

A .vokt file holds cases, each carrying its own expectations:

    === name of the case
    source lines ...
    --- args: -c case.vok        (default: case.vok)
    --- env: NAME=value          (may repeat; {case} in the value stands
                                  for the case's own directory, here and in
                                  the expected texts)
    --- bytes                    (source uses \\xHH escapes for raw bytes)
    --- trim                     (source has no final line feed)
    --- file: other.vok          (an extra file, lines up to the next section)
    --- stdin                    (standard input, lines up to the next section)
    --- stdout                   (expected standard output)
    --- stdout: trim             (expected standard output, no final line feed)
    --- stderr                   (expected standard error)
    --- exit: 1                  (expected status, default 0)
    --- executor: vm             (run only under this executor: vm or walker)

Each case runs in a fresh temporary directory holding its source as
case.vok. Source, extra files and expected texts are their lines, each
ending in a line feed. Lines before the first case are comments. Blank
lines at the end of a case separate it from the next one and are dropped;
a case whose last section must end in blank lines puts another section
(such as --- exit) after it.

Every file runs in two passes, once with the virtual machine and once
with the tree walker (VOK_SHUBIAN set in the environment this script
inherits or in the case's own env). A case whose behaviour belongs to one
executor names it with --- executor and is skipped in the other pass.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 60
EXECUTORS = ("vm", "walker")


class Case:
    def __init__(self, name, line):
        self.name, self.line = name, line
        self.source, self.args, self.env = [], None, {}
        self.bytes = self.trim = False
        self.files, self.stdin = {}, None
        self.stdout, self.stderr, self.exit = [], [], 0
        self.stdout_trim = False
        self.executor = None


def parse(path):
    cases, case, target = [], None, None
    with open(path, encoding="utf-8", newline="\n") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for number, raw in enumerate(lines, 1):
        if raw.startswith("=== "):
            case = Case(raw[4:].strip(), number)
            cases.append(case)
            target = case.source
            continue
        if case is None:
            continue
        if raw.startswith("--- "):
            word, _, value = raw[4:].partition(":")
            word, value = word.strip(), value.strip()
            if word == "args":
                case.args = value.split()
            elif word == "env":
                k, _, v = value.partition("=")
                case.env[k] = v
            elif word == "bytes":
                case.bytes = True
            elif word == "trim":
                case.trim = True
            elif word == "exit":
                case.exit = int(value)
            elif word == "executor":
                if value not in EXECUTORS:
                    raise SystemExit(f"{path}:{number}: unknown executor '{value}'")
                case.executor = value
            elif word == "file":
                target = case.files.setdefault(value, [])
                continue
            elif word in ("stdout", "stderr"):
                target = getattr(case, word)
                if word == "stdout" and value == "trim":
                    case.stdout_trim = True
                continue
            elif word == "stdin":
                case.stdin = []
                target = case.stdin
                continue
            else:
                raise SystemExit(f"{path}:{number}: unknown section '{word}'")
            target = None
            continue
        if target is None:
            if raw == "":
                continue
            raise SystemExit(f"{path}:{number}: text outside a section")
        target.append(raw)
    for case in cases:
        for lines in [case.source, case.stdout, case.stderr, case.stdin or []] + list(case.files.values()):
            while lines and lines[-1] == "":
                lines.pop()
    return cases


def text_of(lines):
    return "".join(l + "\n" for l in lines)


def source_bytes(case):
    text = text_of(case.source)
    if case.trim and text.endswith("\n"):
        text = text[:-1]
    data = text.encode("utf-8")
    if case.bytes:
        data = re.sub(rb"\\x([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]), data)
    return data


def run(vok, case):
    work = tempfile.mkdtemp(prefix="vokcase-")
    try:
        with open(os.path.join(work, "case.vok"), "wb") as f:
            f.write(source_bytes(case))
        for name, lines in case.files.items():
            full = os.path.join(work, name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(text_of(lines).encode("utf-8"))
        env = dict(os.environ)
        env.update({k: v.replace("{case}", work) for k, v in case.env.items()})
        args = case.args if case.args is not None else ["case.vok"]
        stdin = text_of(case.stdin).encode("utf-8") if case.stdin is not None else subprocess.DEVNULL
        p = subprocess.run([vok] + args, cwd=work, env=env, timeout=TIMEOUT,
                           input=stdin if case.stdin is not None else None,
                           stdin=None if case.stdin is not None else stdin,
                           capture_output=True)
        return p.returncode, p.stdout, p.stderr, work
    finally:
        shutil.rmtree(work, ignore_errors=True)


def executor_of(case):
    env = dict(os.environ)
    env.update(case.env)
    return "walker" if "VOK_SHUBIAN" in env else "vm"


def show(label, want, got):
    return f"  {label} expected:\n{want.decode('utf-8', 'replace')!r}\n  {label} got:\n{got.decode('utf-8', 'replace')!r}\n"


def main():
    vok, path = os.path.abspath(sys.argv[1]), sys.argv[2]
    cases = parse(path)
    failed = skipped = 0
    for case in cases:
        if case.executor is not None and case.executor != executor_of(case):
            skipped += 1
            continue
        code, out, err, work = run(vok, case)
        problems = ""
        want_out, want_err = (text_of(lines).replace("{case}", work).encode() for lines in (case.stdout, case.stderr))
        if case.stdout_trim and want_out.endswith(b"\n"):
            want_out = want_out[:-1]
        if out != want_out:
            problems += show("stdout", want_out, out)
        if err != want_err:
            problems += show("stderr", want_err, err)
        if code != case.exit:
            problems += f"  exit expected {case.exit}, got {code}\n"
        if problems:
            failed += 1
            print(f"FAIL {path}:{case.line}: {case.name}\n{problems}")
    print(f"{len(cases) - failed - skipped} passed, {failed} failed, {skipped} skipped")
    return 1 if failed or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
