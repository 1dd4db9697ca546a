#!/usr/bin/env python3
"""Renders the same page of 1 000 rows x 5 fields with vok's templates,
Jinja2 and plain PHP in one run, and prints the time per render of each
and vok's ratio to the other two.

    python3 bench/template.py [--vok build-bench/vok] [--renders N] [--runs R]

vok compiles the template afresh on every 渲染 and runs it in a run state
of its own, so its time includes compiling; Jinja2 (trim_blocks, no autoescape, like the
others) renders a template compiled once, as a site would keep it; PHP includes the template file
under output buffering with opcache off. Every engine renders the same
rows and must produce the same page, byte for byte, or the run fails. The
vok time is the difference between a process that renders N times and
one that only builds the data, divided by N (CPU time of the process);
the others are timed inside their process. Each figure is the median of
R runs.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TEMPLATES = os.path.join(HERE, "templates")
ROWS = 1000
CITIES = ["北京", "上海", "广州", "深圳", "杭州"]


def rows():
    return [{"id": i, "name": "用户%d" % i, "email": "user%d@example.com" % i, "city": CITIES[i % 5],
             "score": (i * 37) % 101} for i in range(ROWS)]


VOK_SCRIPT = """设 行们 = []
每 i 在 范围(%(rows)d)
    追加(行们, {"编号": i, "名字": "用户" + 转字(i), "邮箱": "user" + 转字(i) + "@example.com",
              "城市": %(cities)s[i %% 5], "分数": (i * 37) %% 101})
终每
设 数据 = {"标题": "成绩表", "行们": 行们}
设 页 = ""
每 k 在 范围(%(renders)d)
    页 = 渲染("%(template)s", 数据)
终每
写文件("%(out)s", 页)
"""

PHP_SCRIPT = r"""<?php
$cities = ["北京", "上海", "广州", "深圳", "杭州"];
$rows = [];
for ($i = 0; $i < %(rows)d; $i++)
    $rows[] = ["id" => $i, "name" => "用户$i", "email" => "user$i@example.com", "city" => $cities[$i %% 5],
               "score" => ($i * 37) %% 101];
$title = "成绩表";
$page = "";
$t = hrtime(true);
for ($k = 0; $k < %(renders)d; $k++) {
    ob_start();
    include "%(template)s";
    $page = ob_get_clean();
}
$t = hrtime(true) - $t;
file_put_contents("%(out)s", $page);
echo $t / 1e9 / %(renders)d, "\n";
"""


def child_cpu(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def time_vok(vok, work, renders):
    def script(n, name):
        path = os.path.join(work, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(VOK_SCRIPT % {"rows": ROWS, "cities": '["北京", "上海", "广州", "深圳", "杭州"]', "renders": n,
                                  "template": os.path.join(TEMPLATES, "page.html"),
                                  "out": os.path.join(work, name + ".html")})
        return path
    full, base = script(renders, "full.vok"), script(0, "base.vok")
    return (child_cpu([vok, full]) - child_cpu([vok, base])) / renders


def time_jinja(renders, work):
    import jinja2
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(TEMPLATES), trim_blocks=True,
                             keep_trailing_newline=True)
    template = env.get_template("page.j2")
    data = rows()
    page = ""
    start = time.process_time()
    for _ in range(renders):
        page = template.render(title="成绩表", rows=data)
    elapsed = time.process_time() - start
    with open(os.path.join(work, "jinja.html"), "w", encoding="utf-8") as f:
        f.write(page)
    return elapsed / renders


def time_php(php, renders, work):
    path = os.path.join(work, "bench.php")
    with open(path, "w", encoding="utf-8") as f:
        f.write(PHP_SCRIPT % {"rows": ROWS, "renders": renders, "template": os.path.join(TEMPLATES, "page.php"),
                              "out": os.path.join(work, "php.html")})
    out = subprocess.run([php, "-d", "opcache.enable_cli=0", path], check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vok", default=os.path.join(ROOT, "build-bench", "vok"))
    parser.add_argument("--php", default="php")
    parser.add_argument("--renders", type=int, default=50)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not os.path.exists(args.vok):
        sys.exit("no vok binary at %s (build one, or pass --vok)" % args.vok)
    try:
        import jinja2  # noqa: F401
    except ImportError:
        sys.exit("Jinja2 is missing: scripts/install-deps.sh python3-jinja2")

    times = {"vok": [], "Jinja2": [], "PHP": []}
    with tempfile.TemporaryDirectory(prefix="vok-template-bench-") as work:
        for _ in range(args.runs):
            times["vok"].append(time_vok(args.vok, work, args.renders))
            times["Jinja2"].append(time_jinja(args.renders, work))
            times["PHP"].append(time_php(args.php, args.renders, work))
        pages = {}
        for name in ("full.vok", "jinja", "php"):
            with open(os.path.join(work, name + ".html"), "rb") as f:
                pages[name.split(".")[0]] = f.read()
        if not (pages["full"] == pages["jinja"] == pages["php"]):
            sys.exit("the engines rendered different pages")

    median = {k: statistics.median(v) for k, v in times.items()}
    print("%d rows x 5 fields, %d renders per run, median of %d runs, %d bytes per page" %
          (ROWS, args.renders, args.runs, len(pages["full"])))
    print("%-8s %14s %12s" % ("engine", "ms per render", "vok / it"))
    for name in ("vok", "Jinja2", "PHP"):
        print("%-8s %14.3f %12.2f" % (name, median[name] * 1000, median["vok"] / median[name]))


if __name__ == "__main__":
    main()
