#!/usr/bin/env python3
"""Kills vok with SIGKILL at random points while it creates, truncates and
drops tables, and checks after every kill that each table is either gone
or whole: a schema, a data file with its header, an offset file of whole
entries, a long-text file and a defaults file, and that the engine reads
it (DESCRIBE answers, SHOW TABLES lists it). The next run must carry on
over whatever the killed one left.

Then, with the writer program given, the same for bulk writes: a writer
appends rows in batches and says which row ids each finished batch
covered; after every kill each row id it acknowledged must be there and
whole, and every row that is there must be whole.

With the writer program, also for row rewrites of a
versioned and of a fixed-v1 table (UPDATE and DELETE), and for ALTER TABLE
backups with their undo: after every kill the table must be exactly as
after the last acknowledged change or as after the one that was under way,
never in between. And for a table with a plain and a unique index written
as statements write it: after every kill and the reopening of the table,
each index must agree with a full scan and the unique field must hold no
value twice; the same once more through INSERT, UPDATE and DELETE
statements.

The kinds of change run side by side, each with its own data directory.

    test_crash.py VOK ROUNDS [CRASH_WRITER]
"""
import concurrent.futures
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

WORKLOAD = """\
设 库 = 库打开("", "")
库执行(库, "CREATE DATABASE IF NOT EXISTS c")
设 i = 0
当 真
    设 名 = "t" + 转字(i % 4)
    库执行(库, "USE c; DROP TABLE IF EXISTS " + 名 + "; CREATE TABLE " + 名 + " (id BIGINT AUTO_INCREMENT, name VARCHAR(20) COMMENT 'n', body TEXT)")
    库执行(库, "USE c; TRUNCATE TABLE " + 名)
    i = i + 1
终
"""

CHECK = """\
设 库 = 库打开("", "")
设 表 = 库执行(库, "CREATE DATABASE IF NOT EXISTS c; USE c; SHOW TABLES").输出
打印(表)
每 名 在 ["t0", "t1", "t2", "t3"]
    若 查找(表, "| " + 名 + " ") >= 0
        打印(库执行(库, "USE c; DESCRIBE " + 名).输出)
    终
终
"""

DATA_HEADER = b"WVD1\x02\x00\x00\x00"


def check_tables(data_dir):
    """Problems with the tables on disk: a table is absent or whole."""
    problems = []
    db = os.path.join(data_dir, "c")
    if not os.path.isdir(db):
        return problems
    for name in ("t0", "t1", "t2", "t3"):
        base = os.path.join(db, name)
        if not os.path.exists(base + ".struct"):
            continue
        with open(base + ".struct", "rb") as f:
            struct = f.read()
        if len(struct) != 40 + 3 * 48:
            problems.append(f"{name}.struct has {len(struct)} bytes")
        for ext in (".data", ".off", ".lob", ".defaults"):
            if not os.path.exists(base + ext):
                problems.append(f"{name}{ext} is missing beside {name}.struct")
        if os.path.exists(base + ".data"):
            with open(base + ".data", "rb") as f:
                if f.read(8) != DATA_HEADER:
                    problems.append(f"{name}.data lacks its header")
        if os.path.exists(base + ".off") and os.path.getsize(base + ".off") % 24:
            problems.append(f"{name}.off holds a partial entry")
    return problems


def bulk_writes(writer, data_dir, rounds, rng, report):
    """Kill rounds of the bulk writer; the number of rounds that failed."""
    os.makedirs(data_dir)
    failures = 0
    acked = 0
    for round_number in range(rounds):
        p = subprocess.Popen([writer, data_dir, "write"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0.02, 0.25))
        p.send_signal(signal.SIGKILL)
        out, _ = p.communicate()
        for line in out.decode().splitlines():
            if line.startswith("acked "):
                acked = max(acked, int(line.split()[1]))
            elif line:
                report(f"bulk round {round_number}: the writer stopped: {line}")
                return failures + 1
        check = subprocess.run([writer, data_dir, "check", str(acked)], capture_output=True, timeout=60)
        if check.returncode != 0:
            failures += 1
            report(f"bulk round {round_number} (acked {acked}): {check.stdout.decode().strip()}")
            if failures >= 5:
                break
    report(f"bulk writes: {acked} rows acknowledged over {rounds} kills")
    return failures


# The writer's kinds of change besides bulk writes: how to prepare the
# table, run the changes and check what a kill left; the sync mode; the
# longest wait before the kill. An ALTER syncs some twenty times; in sync
# mode "full" a kill would mostly find it syncing, so that kind runs in
# "normal" (a SIGKILL loses nothing the system was given either way) and
# is given longer.
WRITER_KINDS = (
    ("rewrite var", ["prepare", "var"], ["rewrite", "var"], ["check-rewrite", "var"], "full", 0.1),
    ("rewrite fixed", ["prepare", "fixed"], ["rewrite", "fixed"], ["check-rewrite", "fixed"], "full", 0.1),
    ("alter", ["prepare", "alter"], ["alter"], ["check-alter"], "normal", 0.2),
    ("index", ["prepare", "index"], ["index"], ["check-index"], "full", 0.2),
    ("index sql", ["prepare", "index-sql"], ["index-sql"], ["check-index-sql"], "full", 0.3),
)


def writer_rounds(writer, data_dir, kind, rounds, rng, report):
    """Kill rounds of one kind of change; the number of rounds that failed.
    After every kill the table must be the state of the last acknowledged
    change or of the one after it."""
    name, prepare, write, check_args, sync_mode, longest_wait = kind
    os.makedirs(data_dir)
    env = dict(os.environ, QXDB_SYNC_MODE=sync_mode)
    prepared = subprocess.run([writer, data_dir] + prepare, env=env, capture_output=True, timeout=60)
    if prepared.returncode != 0:
        report(f"{name}: prepare failed: {prepared.stdout.decode().strip()}")
        return 1
    failures = 0
    acked = 0
    for round_number in range(rounds):
        p = subprocess.Popen([writer, data_dir] + write, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        # The kill comes at a random moment after the first change, however
        # long the start took (a sanitizer build starts slowly).
        first = p.stdout.readline()
        time.sleep(rng.uniform(0, longest_wait))
        p.send_signal(signal.SIGKILL)
        out, _ = p.communicate()
        out = first + out
        if not out:
            report(f"{name} round {round_number}: the writer ended without a word")
            return failures + 1
        for line in out.decode().splitlines():
            if line.startswith("acked "):
                acked = int(line.split()[1])
            elif line:
                report(f"{name} round {round_number}: the writer stopped: {line}")
                return failures + 1
        check = subprocess.run([writer, data_dir] + check_args + [str(acked)], env=env, capture_output=True,
                               timeout=60)
        out = check.stdout.decode().strip()
        if check.returncode != 0:
            failures += 1
            report(f"{name} round {round_number} (acked {acked}): {out}")
            if failures >= 5:
                break
        else:
            # "generation G whole" or "state G whole": a change finished
            # without its acknowledgement is where the next run starts.
            acked = int(out.split()[-2])
    report(f"{name}: at change {acked} after {rounds} kills")
    return failures


def table_rounds(vok, work, rounds, rng, report):
    """Kill rounds of CREATE, TRUNCATE and DROP TABLE run by vok."""
    data_dir = os.path.join(work, "data")
    os.makedirs(data_dir)
    for name, text in (("work.vok", WORKLOAD), ("check.vok", CHECK)):
        with open(os.path.join(work, name), "w", encoding="utf-8") as f:
            f.write(text)
    env = dict(os.environ, QXDB_DATA_DIR=data_dir)
    failures = 0
    for round_number in range(rounds):
        p = subprocess.Popen([vok, "work.vok"], cwd=work, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        time.sleep(rng.uniform(0.02, 0.25))
        if p.poll() is not None:
            report(f"round {round_number}: the workload ended by itself: " +
                   p.stderr.read().decode("utf-8", "replace"))
            return failures + 1
        p.send_signal(signal.SIGKILL)
        p.wait()
        p.stderr.close()
        problems = check_tables(data_dir)
        check = subprocess.run([vok, "check.vok"], cwd=work, env=env, capture_output=True, timeout=60)
        out = check.stdout.decode("utf-8", "replace")
        if check.returncode != 0 or "ERROR" in out:
            problems.append("the engine could not read the tables:\n" + out +
                            check.stderr.decode("utf-8", "replace"))
        if problems:
            failures += 1
            report(f"round {round_number}:\n" + "\n".join("  " + problem for problem in problems))
            if failures >= 5:
                break
    return failures


def main():
    vok = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 150
    writer = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    seed = int(os.environ.get("VOK_CRASH_SEED", "1"))
    lines = []
    lock = threading.Lock()

    def report(line):
        with lock:
            lines.append(line)

    with tempfile.TemporaryDirectory(prefix="vok-crash-") as work:
        # The kinds run side by side, each in its own data directory: most
        # of a round is waiting for the moment of the kill.
        jobs = [(rounds, lambda rng: table_rounds(vok, os.path.join(work, "tables"), rounds, rng, report))]
        if writer:
            bulk_rounds = max(1, rounds * 2 // 5)
            jobs.append((bulk_rounds, lambda rng: bulk_writes(writer, os.path.join(work, "bulk"), bulk_rounds, rng,
                                                              report)))
            kind_rounds = max(1, rounds // 3)
            for i, kind in enumerate(WRITER_KINDS):
                jobs.append((kind_rounds, lambda rng, i=i, kind=kind: writer_rounds(
                    writer, os.path.join(work, f"kind{i}"), kind, kind_rounds, rng, report)))
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
            futures = [pool.submit(job, random.Random(seed * 100 + i)) for i, (_, job) in enumerate(jobs)]
            failures = sum(f.result() for f in futures)
        total = sum(n for n, _ in jobs)
        for line in lines:
            print(line)
        print(f"{total - failures} passed, {failures} failed")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
