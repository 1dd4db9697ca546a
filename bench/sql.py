#!/usr/bin/env python3
"""Benchmarks the embedded database against SQLite, the same statements on
the same data at the same durability, in one run.

    python3 bench/sql.py [--rows N] [--no-install] [--vok PATH] [--keep]

qxDB runs inside vok: each phase is one Vok script that opens the database
with 库打开 and sends its statements with 库执行, as a site would. SQLite runs
inside Python through its sqlite3 module, as a Python program would. Both
sides therefore pay their language's loop and result conversion; vok's
process start and the reading of the phase's inputs are measured on their
own (a script that does only that) and subtracted.

Durability is the same on both sides: every statement (or batch) that
answered has reached the disk.
  qxDB     the default sync mode "full" (QXDB_SYNC_MODE): t.data, t.off and
           the journal are synced before a writing statement answers.
  SQLite   journal_mode=WAL, synchronous=FULL: every commit is synced; each
           statement outside a transaction is its own commit, as each
           qxDB statement is.

The table (both sides): id BIGINT with a unique index, grp INT with a plain
index (rows / 10 distinct values), name VARCHAR(40), score DOUBLE,
note VARCHAR(100); the indexes exist before the first row.

Phases:
  bulk insert        one INSERT of N rows (default 20 000)
  single inserts     1 000 one-row INSERT statements sent as one batch
  point by unique    5 000 SELECT * ... WHERE id = k, one call each
  point by index     5 000 SELECT * ... WHERE grp = g (about 10 rows each)
  range + order      500 SELECT id, name, score ... WHERE id >= a AND
                     id < a + 100 ORDER BY id LIMIT 10
  group by           10 x SELECT grp, COUNT(*), SUM(score), AVG(score),
                     MAX(score) ... GROUP BY grp over the whole table

The table printed gives milliseconds per phase, the ratio qxDB / SQLite and
whether the phase met the target (no phase slower than 2x SQLite). Every
phase also checks that both sides answered the same rows.
"""

import argparse
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import run

TARGET = 2.0
SINGLE_INSERTS = 1000
POINT_QUERIES = 5000
RANGE_QUERIES = 500
GROUP_RUNS = 10
TIMEOUT = 600

SCHEMA_QXDB = ("CREATE TABLE t (id BIGINT, grp INT, name VARCHAR(40), score DOUBLE, note VARCHAR(100)); "
               "CREATE UNIQUE INDEX ix_id ON t(id); CREATE INDEX ix_grp ON t(grp)")
SCHEMA_SQLITE = ("CREATE TABLE t (id INTEGER, grp INTEGER, name TEXT, score REAL, note TEXT); "
                 "CREATE UNIQUE INDEX ix_id ON t(id); CREATE INDEX ix_grp ON t(grp)")


def row_values(i, groups):
    """The values of row i (from 1), as SQL literal text."""
    score = (i * 7919 % 10007) / 10.0
    return "(%d, %d, 'name-%d', %.1f, 'note for row %d')" % (i, i % groups, i, score, i)


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def vok_string(text):
    """A Vok string literal of a path or a statement."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Workload:
    """The statements and keys of every phase, shared by both sides."""

    def __init__(self, rows, workdir):
        self.rows = rows
        self.groups = max(1, rows // 10)
        rng = random.Random(20)
        self.bulk = "INSERT INTO t VALUES " + ", ".join(row_values(i, self.groups) for i in range(1, rows + 1))
        first = rows + 1
        self.singles = [f"INSERT INTO t VALUES {row_values(i, self.groups)}"
                        for i in range(first, first + SINGLE_INSERTS)]
        total = rows + SINGLE_INSERTS
        self.point_ids = [rng.randint(1, total) for _ in range(POINT_QUERIES)]
        self.point_groups = [rng.randrange(self.groups) for _ in range(POINT_QUERIES)]
        self.range_starts = [rng.randint(1, max(1, total - 100)) for _ in range(RANGE_QUERIES)]
        self.files = {}
        for name, text in (("bulk.sql", self.bulk), ("singles.sql", ";\n".join(self.singles)),
                           ("ids.txt", "\n".join(map(str, self.point_ids))),
                           ("groups.txt", "\n".join(map(str, self.point_groups))),
                           ("starts.txt", "\n".join(map(str, self.range_starts)))):
            path = os.path.join(workdir, name)
            write(path, text)
            self.files[name] = path


# --- qxDB through vok ---

VOK_OPEN = """设 库 = 库打开({data}, "")
库执行(库, "USE bench")
"""

# Each phase: (name, the part that reads its inputs, the measured part).
# The checksum printed at the end is compared with SQLite's.
VOK_PHASES = [
    ("bulk insert", '设 文 = 读文件({bulk})\n', '库执行(库, 文)\n打印(库执行(库, "SELECT COUNT(*) FROM t")["行"][0]["COUNT(*)"])\n'),
    ("single inserts", '设 文 = 读文件({singles})\n',
     '库执行(库, 文)\n打印(库执行(库, "SELECT COUNT(*) FROM t")["行"][0]["COUNT(*)"])\n'),
    ("point by unique", '设 键 = 分割(读文件({ids}), "\\n")\n',
     '设 和 = 0\n每 k 在 键\n    和 = 和 + 库执行(库, "SELECT * FROM t WHERE id = " + k)["行"][0]["grp"]\n终\n打印(和)\n'),
    ("point by index", '设 键 = 分割(读文件({groups}), "\\n")\n',
     '设 和 = 0\n每 g 在 键\n    和 = 和 + 库执行(库, "SELECT * FROM t WHERE grp = " + g)["行数"]\n终\n打印(和)\n'),
    ("range + order", '设 键 = 分割(读文件({starts}), "\\n")\n',
     '设 和 = 0\n每 a 在 键\n    设 行 = 库执行(库, "SELECT id, name, score FROM t WHERE id >= " + a + " AND id < " + 转字(转数(a) + 100) + " ORDER BY id LIMIT 10")["行"]\n'
     '    和 = 和 + 行[长度(行) - 1]["id"]\n终\n打印(和)\n'),
    ("group by", '',
     '设 和 = 0\n每 i 在 范围({runs})\n    和 = 和 + 库执行(库, "SELECT grp, COUNT(*), SUM(score), AVG(score), MAX(score) FROM t GROUP BY grp")["行数"]\n终\n打印(和)\n'),
]


def run_vok(vok, script_path):
    start = time.perf_counter()
    result = subprocess.run([vok, script_path], capture_output=True, text=True, timeout=TIMEOUT)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        run.fail(f"vok failed on {script_path}:\n{result.stdout[-2000:]}{result.stderr[-2000:]}")
    return result.stdout.strip(), elapsed


def measure_qxdb(vok, workload, workdir):
    data = os.path.join(workdir, "qxdb-data")
    os.makedirs(data)
    setup = os.path.join(workdir, "setup.vok")
    write(setup, f'设 库 = 库打开({vok_string(data)}, "")\n库执行(库, "CREATE DATABASE bench")\n'
                 f'库执行(库, "USE bench; {SCHEMA_QXDB}")\n')
    run_vok(vok, setup)
    names = {k.split(".")[0]: vok_string(v) for k, v in workload.files.items()}
    names["runs"] = GROUP_RUNS
    results = {}
    for name, inputs, measured in VOK_PHASES:
        head = VOK_OPEN.format(data=vok_string(data)) + inputs.format(**names)
        base_path = os.path.join(workdir, "base.vok")
        phase_path = os.path.join(workdir, "phase.vok")
        write(base_path, head + '打印("")\n')
        write(phase_path, head + measured.format(**names))
        baseline = min(run_vok(vok, base_path)[1] for _ in range(3))
        output, elapsed = run_vok(vok, phase_path)
        results[name] = (max(elapsed - baseline, 1e-6), output)
    return results


# --- SQLite through Python ---

def measure_sqlite(workload, workdir):
    path = os.path.join(workdir, "bench.sqlite")
    db = sqlite3.connect(path, isolation_level=None)  # autocommit: each statement is a commit
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.executescript(SCHEMA_SQLITE)
    results = {}

    def phase(name, body):
        start = time.perf_counter()
        output = body()
        results[name] = (time.perf_counter() - start, str(output))

    def bulk():
        db.execute(workload.bulk)
        return db.execute("SELECT COUNT(*) FROM t").fetchone()[0]

    def singles():
        for statement in workload.singles:
            db.execute(statement)
        return db.execute("SELECT COUNT(*) FROM t").fetchone()[0]

    def by_unique():
        total = 0
        for k in workload.point_ids:
            rows = db.execute("SELECT * FROM t WHERE id = " + str(k)).fetchall()
            total += rows[0][1]
        return total

    def by_index():
        total = 0
        for g in workload.point_groups:
            total += len(db.execute("SELECT * FROM t WHERE grp = " + str(g)).fetchall())
        return total

    def ranges():
        total = 0
        for a in workload.range_starts:
            rows = db.execute("SELECT id, name, score FROM t WHERE id >= %d AND id < %d ORDER BY id LIMIT 10"
                              % (a, a + 100)).fetchall()
            total += rows[-1][0]
        return total

    def groups():
        total = 0
        for _ in range(GROUP_RUNS):
            total += len(db.execute("SELECT grp, COUNT(*), SUM(score), AVG(score), MAX(score) FROM t "
                                    "GROUP BY grp").fetchall())
        return total

    for name, body in (("bulk insert", bulk), ("single inserts", singles), ("point by unique", by_unique),
                       ("point by index", by_index), ("range + order", ranges), ("group by", groups)):
        phase(name, body)
    db.close()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--no-install", action="store_true")
    parser.add_argument("--vok", help="a vok binary to measure instead of building one")
    parser.add_argument("--keep", action="store_true", help="keep the data directories")
    args = parser.parse_args()
    if not args.no_install:
        run.install_packages()
    if args.vok:
        vok = os.path.abspath(args.vok)
    else:
        run.build_vok()
        vok = run.VOK
    # On the disk, not in memory: syncs must cost what they cost.
    os.makedirs(run.BUILD_DIR, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="bench-sql-", dir=run.BUILD_DIR)
    try:
        workload = Workload(args.rows, workdir)
        qxdb = measure_qxdb(vok, workload, workdir)
        lite = measure_sqlite(workload, workdir)
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print("data kept in", workdir)
    print(f"\nSQL: qxDB (vok {vok}) vs SQLite {sqlite3.sqlite_version} (Python sqlite3), {args.rows} rows")
    print("durability: qxDB sync mode full; SQLite journal_mode=WAL, synchronous=FULL, autocommit\n")
    header = f"{'phase':<18}{'qxDB ms':>10}{'SQLite ms':>11}{'ratio':>8}  target"
    print(header)
    print("-" * len(header))
    missed = 0
    for name, _, _ in VOK_PHASES:
        q_time, q_out = qxdb[name]
        s_time, s_out = lite[name]
        ratio = q_time / s_time if s_time > 0 else float("inf")
        ok = ratio <= TARGET
        missed += not ok
        same = "" if q_out == s_out else f"  (answers differ: {q_out!r} vs {s_out!r})"
        print(f"{name:<18}{q_time * 1000:>10.1f}{s_time * 1000:>11.1f}{ratio:>8.2f}  "
              f"{'met' if ok else 'MISSED'} (<= {TARGET}x){same}")
    print(f"\n{len(VOK_PHASES) - missed} of {len(VOK_PHASES)} phases within {TARGET}x of SQLite")


if __name__ == "__main__":
    sys.exit(main())
