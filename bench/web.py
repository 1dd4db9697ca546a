#!/usr/bin/env python3
"""Benchmarks `vok --serve` against nginx (static files) and `php -S` (a
dynamic page) with wrk on loopback.

    python3 bench/web.py [--duration S] [--connections N,N...] [--threads N]
                         [--no-install] [--vok PATH] [--before PATH]

Steps:
  1. installs what is missing with apt-get (scripts/install-deps.sh, then
     bench/install-peers.sh, which brings wrk, nginx and php8.2-cli);
  2. builds vok in Release into build-bench/ as bench/run.py does (unless
     --vok names a binary);
  3. writes a site into a temporary directory: a 1 KB and a 1 MB static
     file and the same dynamic page in Vok and in PHP, which prints the
     query parameter `name`;
  4. starts the servers one at a time on a free loopback port (nginx
     unprivileged, from a generated configuration in the temporary
     directory), checks that each answers every page with the expected
     bytes, warms it up with a short wrk run and then measures each page
     with `wrk --latency`;
  5. does that at every connection count asked for (default 64 and 256),
     and prints per count the requests/s, p50 and p99 latency and errors
     (non-2xx/3xx answers plus socket errors) of every server side by
     side, the ratio vok/peer of the requests/s, the target ratio and
     whether vok met it (the ratio and zero errors of its own). With
     --before another vok binary (an older build) is measured on the vok
     pages as well and printed as "vok before".

wrk and the server share the machine's cores, so the numbers are
throughput on this machine under that load, not of the server alone.
"""

import argparse
import getpass
import grp
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import run

NAME = "小明"
NAME_QUERY = "%E5%B0%8F%E6%98%8E"
DYNAMIC_BODY = f"<p>你好，{NAME}！</p>\n"

KB = 1024
MB = 1024 * 1024

# (row label, path on vok, the peer, path on the peer, expected body, target vok/peer)
ROWS = [
    ("static 1 KB", "/static/1k.txt", "nginx", "/static/1k.txt", "1k", 0.8),
    ("static 1 MB", "/static/1m.txt", "nginx", "/static/1m.txt", "1m", 0.8),
    ("dynamic page", "/hello.vok?name=" + NAME_QUERY, "php -S", "/hello.php?name=" + NAME_QUERY,
     "dynamic", 2.0),
]

VOK_PAGE = '设 名字 = 请求().参数["name"]\n打印("<p>你好，" + 名字 + "！</p>")\n'
PHP_PAGE = '<?php\necho "<p>你好，", $_GET["name"], "！</p>\\n";\n'

# The part of an nginx configuration every benchmark shares: unprivileged,
# in the foreground, with every path inside the run's own directory.
NGINX_HEAD = """\
{user}
daemon off;
master_process on;
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{
    worker_connections 1024;
}}
http {{
    access_log off;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
"""

NGINX_CONFIG = NGINX_HEAD + """\
    types {{
        text/plain txt;
        text/html html;
    }}
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def static_content(size):
    """Deterministic printable text of exactly size bytes."""
    line = b"".join(bytes([48 + (i % 75)]) for i in range(63)) + b"\n"
    return (line * (size // len(line) + 1))[:size]


def expected_body(kind):
    return {"1k": lambda: static_content(KB), "1m": lambda: static_content(MB),
            "dynamic": lambda: DYNAMIC_BODY.encode()}[kind]()


def write_site(root):
    files = {
        "static/1k.txt": static_content(KB),
        "static/1m.txt": static_content(MB),
        "hello.vok": VOK_PAGE.encode(),
        "hello.php": PHP_PAGE.encode(),
    }
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    # nginx workers of a root master read the site as the configured user.
    for directory, _, _ in os.walk(os.path.dirname(root)):
        os.chmod(directory, 0o755)


class Server:
    """One server process in its own process group, stopped with the group."""

    def __init__(self, name, command, port, log_path, env=None):
        self.name = name
        self.port = port
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=log,
                                            env=env, start_new_session=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    run.fail(f"{name} did not start: {' '.join(command)}\n{self.log()}")
                time.sleep(0.05)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-2000:]

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.process.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.process.wait(timeout=5)
                break
            except subprocess.TimeoutExpired:
                continue
        self.process.wait()


def start_vok(vok, root, workdir, name="vok"):
    env = dict(os.environ)
    env.pop("VOK_WEB_RIZHI", None)
    port = free_port()
    return Server(name, [vok, "--serve", str(port), "--根", root], port,
                  os.path.join(workdir, name.replace(" ", "-") + ".log"), env)


def start_nginx(nginx, root, workdir, template=NGINX_CONFIG, name="nginx", **values):
    """nginx from template (formatted with user, workers, dir, port, root and
    values) in workdir/name; bench/fastcgi.py passes its own configuration."""
    directory = os.path.join(workdir, name)
    os.makedirs(directory)
    port = free_port()
    user = ""
    if os.geteuid() == 0:
        # A root master would hand the workers to "nobody"; they stay with us.
        user = f"user {getpass.getuser()} {grp.getgrgid(os.getegid()).gr_name};"
    config = os.path.join(directory, "nginx.conf")
    with open(config, "w") as f:
        f.write(template.format(user=user, workers=os.cpu_count() or 1,
                                dir=directory, port=port, root=root, **values))
    # -e sends the errors of start-up to our log instead of /var/log/nginx.
    return Server(name, [nginx, "-p", directory, "-c", config,
                         "-e", os.path.join(directory, "error.log")],
                  port, os.path.join(workdir, f"{name}.log"))


def start_php(php, root, workdir):
    port = free_port()
    env = dict(os.environ)
    env.pop("PHP_CLI_SERVER_WORKERS", None)
    return Server("php -S", [php, "-S", f"127.0.0.1:{port}", "-t", root], port,
                  os.path.join(workdir, "php.log"), env)


def check_answer(server, path, expected):
    try:
        with urllib.request.urlopen(server.url(path), timeout=10) as answer:
            status, body = answer.status, answer.read()
    except OSError as error:
        run.fail(f"{server.name} {path}: {error}\n{server.log()}")
    if status != 200 or body != expected:
        run.fail(f"{server.name} {path}: status {status}, {len(body)} bytes "
                 f"{body[:80]!r}, expected 200 and {len(expected)} bytes {expected[:80]!r}")


def to_ms(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def parse_wrk(output):
    """{'rps', 'p50', 'p99', 'errors', 'requests'} from `wrk --latency` output."""
    rps = re.search(r"^Requests/sec:\s+([\d.]+)", output, re.M)
    p50 = re.search(r"^\s+50%\s+(\S+)", output, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", output, re.M)
    requests = re.search(r"^\s+(\d+) requests in", output, re.M)
    if not (rps and p50 and p99 and requests):
        run.fail("unexpected wrk output:\n" + output)
    errors = 0
    non_2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", output)
    if non_2xx:
        errors += int(non_2xx.group(1))
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                        output)
    if sockets:
        errors += sum(int(n) for n in sockets.groups())
    return {"rps": float(rps.group(1)), "p50": to_ms(p50.group(1)), "p99": to_ms(p99.group(1)),
            "errors": errors, "requests": int(requests.group(1)),
            "read_errors": int(sockets.group(2)) if sockets else 0}


def wrk(wrk_path, url, args, seconds, latency=True):
    command = [wrk_path, f"-t{args.threads}", f"-c{args.connections}", f"-d{seconds}s"]
    command += ["--latency", url] if latency else [url]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60)
    except subprocess.TimeoutExpired:
        run.fail(f"wrk did not end: {' '.join(command)}")
    if done.returncode != 0:
        run.fail(f"{' '.join(command)} exited with status {done.returncode}\n{done.stderr}")
    return done.stdout


def measure(server, rows, wrk_path, args):
    """Checks, warms up and measures server on every (label, path, expected) row."""
    results = {}
    for label, path, expected in rows:
        check_answer(server, path, expected)
        wrk(wrk_path, server.url(path), args, args.warmup, latency=False)
        results[label] = parse_wrk(wrk(wrk_path, server.url(path), args, args.duration))
        print(f"  {server.name:10} {label:13} -c{args.connections:<4} {results[label]['rps']:10.0f} req/s")
    return results


def find_tool(names, package):
    for name in names:
        path = shutil.which(name) or (name if os.access(name, os.X_OK) else None)
        if path:
            return path
    run.fail(f"{names[0]} is not installed (Debian package {package}; "
             f"sh bench/install-peers.sh installs it)")


def vok_binary(given):
    """The binary named on the command line, else a fresh Release build."""
    if given:
        return os.path.abspath(given)
    print("building vok (Release) in build-bench/ ...")
    run.build_vok()
    return run.VOK


def print_table(results, args):
    header = ["page", "server", "req/s", "p50 ms", "p99 ms", "errors", "vok/peer", "target",
              "met"]
    rows = []
    closers = set()
    for label, _, peer, _, _, target in ROWS:
        mine, theirs = results["vok"][label], results[peer][label]
        ratio = mine["rps"] / max(theirs["rps"], 1e-9)
        met = ratio >= target and mine["errors"] == 0
        for name, r in (("vok", mine), (peer, theirs)):
            # A read error on every request: the server closed each connection
            # after its answer, which wrk counts as an error.
            if r["requests"] and r["read_errors"] >= r["requests"]:
                closers.add(name)
        shown = [("vok", mine, [f"{ratio:.2f}", f">= {target:g}", "yes" if met else "NO"])]
        if "vok before" in results:
            before = results["vok before"][label]
            shown.append(("vok before", before, [f"{before['rps'] / max(theirs['rps'], 1e-9):.2f}", "", ""]))
        shown.append((peer, theirs, ["", "", ""]))
        for name, r, tail in shown:
            rows.append([label if name == "vok" else "", name, f"{r['rps']:.0f}",
                         f"{r['p50']:.2f}", f"{r['p99']:.2f}", str(r["errors"])] + tail)
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]

    def line(cells):
        left = [c.ljust(w) for c, w in zip(cells[:2], widths[:2])]
        right = [c.rjust(w) for c, w in zip(cells[2:], widths[2:])]
        return "  ".join(left + right).rstrip()

    print(f"\nwrk -t{args.threads} -c{args.connections} -d{args.duration}s --latency on "
          f"127.0.0.1, after a {args.warmup} s warm-up (ratio > 1: vok is faster)")
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row))
    for name in sorted(closers):
        print(f"note: {name} closed the connection after every answer; wrk counts each close "
              "as a read error")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Benchmarks vok --serve against nginx and php -S.")
    parser.add_argument("--duration", type=int, default=5, help="seconds of each measured run")
    parser.add_argument("--warmup", type=int, default=1, help="seconds of each warm-up run")
    parser.add_argument("--connections", default="64,256",
                        help="open connections, or several counts separated by commas")
    parser.add_argument("--threads", type=int, default=2, help="wrk threads")
    parser.add_argument("--no-install", action="store_true", help="do not install missing packages")
    parser.add_argument("--vok", help="measure this vok binary instead of building one")
    parser.add_argument("--before", help="measure this vok binary too, as \"vok before\"")
    args = parser.parse_args(argv)
    try:
        counts = [int(n) for n in str(args.connections).split(",")]
    except ValueError:
        parser.error("--connections takes numbers separated by commas")
    if min([args.duration, args.warmup, args.threads] + counts) < 1:
        parser.error("--duration, --warmup, --connections and --threads must be at least 1")
    if min(counts) < args.threads:
        parser.error("--connections must be at least --threads")

    if not args.no_install:
        run.install_packages()
    wrk_path = find_tool(["wrk"], "wrk")
    nginx = find_tool(["nginx", "/usr/sbin/nginx"], "nginx")
    php = find_tool(["php8.2", "php"], "php8.2-cli")
    vok = vok_binary(args.vok)

    workdir = tempfile.mkdtemp(prefix="vok-bench-web-")
    try:
        root = os.path.join(workdir, "site")
        write_site(root)
        vok_rows = [(label, path, expected_body(kind)) for label, path, _, _, kind, _ in ROWS]
        peer_rows = {}
        for label, _, peer, path, kind, _ in ROWS:
            peer_rows.setdefault(peer, []).append((label, path, expected_body(kind)))
        plan = [
            ("vok", lambda: start_vok(vok, root, workdir), vok_rows),
            ("nginx", lambda: start_nginx(nginx, root, workdir), peer_rows["nginx"]),
            ("php -S", lambda: start_php(php, root, workdir), peer_rows["php -S"]),
        ]
        if args.before:
            before = os.path.abspath(args.before)
            plan.insert(1, ("vok before", lambda: start_vok(before, root, workdir, "vok before"), vok_rows))
        results = {count: {} for count in counts}
        print(f"measuring ({args.duration} s per page, server and connection count, one server at a time) ...")
        for name, start, rows in plan:
            server = start()
            try:
                for count in counts:
                    run_args = argparse.Namespace(**{**vars(args), "connections": count})
                    results[count][name] = measure(server, rows, wrk_path, run_args)
            finally:
                server.stop()
        for count in counts:
            print_table(results[count], argparse.Namespace(**{**vars(args), "connections": count}))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
