#!/usr/bin/env python3
"""Checks the 正则… builtins against Python's re module.

Draws random patterns from the part of the syntax whose meaning both
engines share, and random subjects, writes one Vok script that runs all
five builtins on every pair, and compares its output with what the same
builtin algorithms give over re. Both sides work on bytes, so sets and
class escapes agree on multi-byte characters; "." (one UTF-8 character,
never taken apart) becomes an atomic group, "^" and "$" become \\A and \\Z.
Quantifiers never apply to items that can match the empty text, and
unbounded ones never nest, so no case reaches the matcher's limits.

Usage: regex_differential.py VOK_BINARY [CASES] [SEED]
Prints "N passed, N failed" and exits 1 when a case differs.
"""
import os
import random
import re
import subprocess
import sys
import tempfile

CASES = 1500
SEED = 20240501
TIMEOUT = 120

LITERALS = ["a", "b", "c", "x", "1", "_", " ", "-", "]", "}", "中", "é"]
ESCAPED = ["\\.", "\\*", "\\+", "\\?", "\\(", "\\)", "\\[", "\\]", "\\{", "\\}",
           "\\|", "\\\\", "\\$", "\\^", "\\n", "\\t"]
CLASSES = ["\\d", "\\D", "\\w", "\\W", "\\s", "\\S"]
SET_SINGLES = ["a", "b", "c", "x", "1", "_", " ", ".", "*", "中", "\\n", "\\t", "\\]", "\\\\"]
SET_RANGES = ["a-c", "0-9", "b-x", "A-Z", "a-z"]
SUBJECT_PIECES = ["a", "b", "c", "x", "A", "1", "2", "_", " ", "\n", "\t", ".", "-",
                  "中", "é", "*", "(", "]", "{", "}", "$", "^", "\\", "\"", "ab", "aa"]
ANY_PY = "(?>.[\\x80-\\xbf]*)"


class Piece:
    """A pattern fragment in both syntaxes, and whether it can match empty text."""

    def __init__(self, vok, py, nullable):
        self.vok, self.py, self.nullable = vok, py, nullable


def gen_set(rng):
    members = []
    for _ in range(rng.randint(1, 4)):
        kind = rng.random()
        if kind < 0.45:
            members.append(rng.choice(SET_SINGLES))
        elif kind < 0.8:
            members.append(rng.choice(SET_RANGES))
        else:
            members.append(rng.choice(CLASSES))
    if rng.random() < 0.15:
        members.append("-")  # last, so it is a plain member in both
    text = ("^" if rng.random() < 0.3 else "") + "".join(members)
    return Piece("[" + text + "]", "[" + text + "]", False)


def gen_atom(rng, depth, under_star):
    r = rng.random()
    if r < 0.30:
        t = rng.choice(LITERALS)
        return Piece(t, re.escape(t), False)
    if r < 0.38:
        t = rng.choice(ESCAPED)
        return Piece(t, t, False)
    if r < 0.46:
        return Piece(".", ANY_PY, False)
    if r < 0.56:
        t = rng.choice(CLASSES)
        return Piece(t, t, False)
    if r < 0.68:
        return gen_set(rng)
    if r < 0.74:
        t = rng.choice(["\\b", "\\B"])
        return Piece(t, t, True)
    if r < 0.78:
        return Piece("^", "\\A", True) if rng.random() < 0.5 else Piece("$", "\\Z", True)
    if depth < 3:
        inner = gen_alternation(rng, depth + 1, under_star)
        return Piece("(" + inner.vok + ")", "(?:" + inner.py + ")", inner.nullable)
    t = rng.choice(LITERALS)
    return Piece(t, re.escape(t), False)


def gen_item(rng, depth, under_star):
    atom = gen_atom(rng, depth, under_star)
    if atom.nullable or rng.random() < 0.55:
        return atom
    choices = ["?", "{n}", "{n,m}"]
    if not under_star:
        choices += ["*", "+", "{n,}"]
    q = rng.choice(choices)
    if q in ("*", "+", "{n,}"):
        # Rebuild the atom so that nothing inside repeats without bound.
        atom = gen_atom_unstarred(rng, depth, atom)
    if q == "{n}":
        q = "{%d}" % rng.randint(0, 3)
    elif q == "{n,m}":
        n = rng.randint(0, 2)
        q = "{%d,%d}" % (n, rng.randint(max(n, 1), 3))
    elif q == "{n,}":
        q = "{%d,}" % rng.randint(0, 2)
    nullable = q in ("*", "?") or q.startswith("{0")
    return Piece(atom.vok + q, atom.py + q, nullable)


def gen_atom_unstarred(rng, depth, atom):
    if not atom.vok.startswith("("):
        return atom
    inner = gen_alternation(rng, depth + 1, True)
    while inner.nullable:
        inner = gen_alternation(rng, depth + 1, True)
    return Piece("(" + inner.vok + ")", "(?:" + inner.py + ")", False)


def gen_branch(rng, depth, under_star):
    items = [gen_item(rng, depth, under_star) for _ in range(rng.randint(1, 4 if depth == 0 else 3))]
    return Piece("".join(i.vok for i in items), "".join(i.py for i in items), all(i.nullable for i in items))


def gen_alternation(rng, depth, under_star):
    branches = [gen_branch(rng, depth, under_star) for _ in range(1 if rng.random() < 0.7 else rng.randint(2, 3))]
    return Piece("|".join(b.vok for b in branches), "|".join(b.py for b in branches),
                 any(b.nullable for b in branches))


def gen_subject(rng, pattern):
    # re never finds \B in the empty text, though neither side of it holds
    # a word character there; such subjects are left out.
    shortest = 1 if "\\B" in pattern else 0
    return "".join(rng.choice(SUBJECT_PIECES) for _ in range(rng.randint(shortest, 10))).encode()


def vok_literal(data):
    out = bytearray(b'"')
    for b in data:
        c = bytes([b])
        out += {b"\\": b"\\\\", b'"': b'\\"', b"\n": b"\\n", b"\r": b"\\r", b"\t": b"\\t"}.get(c, c)
    return bytes(out + b'"')


# --- The builtins' algorithms over re -----------------------------------------

def find_all(rx, s):
    out, c = [], 0
    while c <= len(s):
        m = rx.search(s, c)
        if not m:
            break
        out.append(m.group())
        c = m.start() + 1 if m.end() == m.start() else m.end()
    return out


def replace(rx, s, r):
    out, d = bytearray(), 0
    while True:
        m = rx.search(s, d)
        if not m:
            break
        out += s[d:m.start()] + r.replace(b"$0", m.group())
        d = m.end()
        if m.end() == m.start():
            if m.start() == len(s):
                break
            out += s[m.start():m.start() + 1]
            d = m.start() + 1
    return bytes(out + s[d:])


def split(rx, s):
    pieces, c, d = [], 0, 0
    while c <= len(s):
        m = rx.search(s, c)
        if not m:
            break
        if m.end() == m.start():
            c = m.start() + 1
            continue
        pieces.append(s[d:m.start()])
        c = d = m.end()
    pieces.append(s[d:])
    return pieces


def expected(pattern_py, subject):
    rx = re.compile(pattern_py.encode(), re.DOTALL)
    m = rx.search(subject)
    out = [("真" if m else "假").encode() + b" " + str(m.start() if m else -1).encode()]
    found = find_all(rx, subject)
    out += [str(len(found)).encode()] + found
    out.append(replace(rx, subject, b"<$0>"))
    pieces = split(rx, subject)
    out += [str(len(pieces)).encode()] + pieces
    return b"".join(line + b"\n" for line in out)


SCRIPT_CASE = """打印("@@case", {i})
试
    设 s = {s}
    设 p = {p}
    打印(正则匹配(s, p), 正则找(s, p))
    设 r = 正则全找(s, p)
    打印(长度(r))
    每 x 在 r
        打印(x)
    终
    打印(正则替换(s, p, "<$0>"))
    设 q = 正则分割(s, p)
    打印(长度(q))
    每 x 在 q
        打印(x)
    终
捕 e
    打印("错误", e)
终
"""


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: regex_differential.py VOK_BINARY [CASES] [SEED]")
    vok = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else CASES
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else SEED)

    cases, script = [], bytearray()
    for i in range(count):
        piece = gen_alternation(rng, 0, False)
        subject = gen_subject(rng, piece.vok)
        cases.append((piece.vok, subject, expected(piece.py, subject)))
        text = SCRIPT_CASE.replace("{i}", str(i))
        parts = text.encode().split(b"{s}")
        text = parts[0] + vok_literal(subject) + parts[1]
        parts = text.split(b"{p}")
        script += parts[0] + vok_literal(piece.vok.encode()) + parts[1]

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "regex_differential.vok")
        with open(path, "wb") as f:
            f.write(script)
        run = subprocess.run([vok, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)

    outputs = {}
    chunks = re.split(rb"(?:^|\n)@@case (\d+)\n", b"\n" + run.stdout)
    for k in range(1, len(chunks) - 1, 2):
        outputs[int(chunks[k])] = chunks[k + 1] + b"\n"
    if run.stdout.endswith(b"\n") and outputs:
        last = max(outputs)
        outputs[last] = outputs[last][:-1]

    passed = failed = 0
    for i, (pattern, subject, want) in enumerate(cases):
        got = outputs.get(i)
        if got == want:
            passed += 1
            continue
        failed += 1
        if failed <= 10:
            print(f"case {i}: pattern {pattern!r} subject {subject!r}")
            print(f"  want {want!r}")
            print(f"  got  {got!r}")
    if run.returncode != 0:
        print(f"vok exited with {run.returncode}: {run.stderr.decode(errors='replace')[:500]}")
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed or run.returncode != 0 else 0)


if __name__ == "__main__":
    main()
