#!/usr/bin/env python3
"""Benchmarks `vok --fcgi` against PHP's FastCGI servers php-fpm and php-cgi,
all behind nginx, with wrk on loopback.

    python3 bench/fastcgi.py [--duration S] [--warmup S] [--connections 16,64]
                             [--threads N] [--fpm-children N] [--php-children N]
                             [--no-install] [--vok PATH] [--baseline PATH]
                             [--only vok,php-fpm]

Steps:
  1. installs what is missing with apt-get (scripts/install-deps.sh, then
     bench/install-peers.sh, which brings wrk, nginx, php8.2-fpm and
     php8.2-cgi);
  2. builds vok in Release into build-bench/ as bench/run.py does (unless
     --vok names a binary); --baseline names a second vok binary measured
     beside it as "vok-base", so a change is compared in one run;
  3. writes the dynamic page of bench/web.py in Vok and in PHP into a
     temporary directory: it prints the query parameter `name`;
  4. for each upstream mode, nginx's default of one upstream connection per
     request and then `fastcgi_keep_conn on` with an upstream keepalive
     pool, and for each FastCGI server: starts the server on a free loopback
     port and an unprivileged nginx (one worker per core, access log off)
     in front of it from a generated configuration. The servers:
       vok      `vok --fcgi PORT --根 SITE`;
       php-fpm  a static pool of --fpm-children children (default 4) from a
                configuration file in the temporary directory, in the
                foreground (-F -y), its pid file and error log there too;
       php-cgi  `php-cgi -b 127.0.0.1:PORT` with --php-children workers
                (two per core by default) that never retire.
     A PHP child serves one connection at a time, so with kept connections
     nginx's pool for the PHP servers holds no more idle connections than
     there are children; vok's pool holds 32 per nginx worker;
  5. for every connection count (--connections, default 16 and 64) checks
     that the page answers with the expected bytes through nginx, warms it
     up with a short wrk run and measures it with `wrk --latency`;
  6. prints one table: requests/s, p50 and p99 latency and errors
     (non-2xx/3xx answers plus socket errors) of every server in every
     mode, the ratio vok/php-fpm of the requests/s, and whether vok met
     the target: at least php-fpm's requests/s, a p99 no worse than
     php-fpm's and no errors of its own.

wrk, nginx and the FastCGI server share the machine's cores, so the numbers
are throughput on this machine under that load, not of the server alone.
"""

import argparse
import copy
import getpass
import grp
import os
import tempfile
import shutil

import run
import web

LABEL = "dynamic page"
TARGET = 1.0

# Everything the servers read from nginx, written out here so that the
# configuration does not depend on where nginx keeps its fastcgi_params.
FASTCGI_PARAMS = """\
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_param SCRIPT_NAME $fastcgi_script_name;
            fastcgi_param QUERY_STRING $query_string;
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_param CONTENT_TYPE $content_type;
            fastcgi_param CONTENT_LENGTH $content_length;
            fastcgi_param REQUEST_URI $request_uri;
            fastcgi_param DOCUMENT_URI $document_uri;
            fastcgi_param DOCUMENT_ROOT $document_root;
            fastcgi_param SERVER_PROTOCOL $server_protocol;
            fastcgi_param GATEWAY_INTERFACE CGI/1.1;
            fastcgi_param SERVER_SOFTWARE nginx;
            fastcgi_param REMOTE_ADDR $remote_addr;
            fastcgi_param REMOTE_PORT $remote_port;
            fastcgi_param SERVER_ADDR $server_addr;
            fastcgi_param SERVER_PORT $server_port;
            fastcgi_param SERVER_NAME $server_name;
            fastcgi_param REDIRECT_STATUS 200;"""

NGINX_CONFIG = web.NGINX_HEAD + """\
    default_type application/octet-stream;
    upstream backend {{
        server 127.0.0.1:{backend_port};
{keepalive}
    }}
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location ~ \\.(vok|php)$ {{
{params}
            fastcgi_pass backend;
{keep_conn}
        }}
    }}
}}
"""

# A static pool: the children are started once and never retire.
FPM_CONFIG = """\
[global]
pid = {dir}/php-fpm.pid
error_log = {dir}/php-fpm.log
daemonize = no

[bench]
{user}listen = 127.0.0.1:{port}
pm = static
pm.max_children = {children}
pm.max_requests = 0
"""

# Idle kept connections nginx holds per worker for vok.
VOK_KEEPALIVE = 32
NGINX_WORKERS = os.cpu_count() or 1

MODES = [("off", False), ("on", True)]

# Table order; the first is the one the target speaks of, the one after
# vok the peer it is compared with.
SERVER_NAMES = ["vok", "vok-base", "php-fpm", "php-cgi"]
PEER = "php-fpm"


def write_site(root):
    os.makedirs(root)
    for name, text in (("hello.vok", web.VOK_PAGE), ("hello.php", web.PHP_PAGE)):
        with open(os.path.join(root, name), "w", encoding="utf-8") as f:
            f.write(text)
    # nginx workers of a root master read the site as the configured user.
    for directory, _, _ in os.walk(os.path.dirname(root)):
        os.chmod(directory, 0o755)


def vok_env():
    env = dict(os.environ)
    for name in ("VOK_WEB_RIZHI", "VOK_FCGI_ALLOWED", "VOK_QIAO"):
        env.pop(name, None)
    return env


def start_vok(vok, name, root, workdir):
    port = web.free_port()
    return web.Server(name, [vok, "--fcgi", str(port), "--根", root], port,
                      os.path.join(workdir, f"{name}.log"), vok_env())


def start_php_fpm(php_fpm, children, workdir):
    directory = tempfile.mkdtemp(prefix="php-fpm-", dir=workdir)
    port = web.free_port()
    user = ""
    command = [php_fpm, "-F", "-y", os.path.join(directory, "php-fpm.conf")]
    if os.geteuid() == 0:
        # As root the pool must name a user; the children stay with us.
        user = f"user = {getpass.getuser()}\ngroup = {grp.getgrgid(os.getegid()).gr_name}\n"
        command.append("-R")
    with open(os.path.join(directory, "php-fpm.conf"), "w") as f:
        f.write(FPM_CONFIG.format(dir=directory, port=port, children=children, user=user))
    return web.Server("php-fpm", command, port, os.path.join(workdir, "php-fpm.out"))


def start_php_cgi(php_cgi, children, workdir):
    env = dict(os.environ)
    env["PHP_FCGI_CHILDREN"] = str(children)
    env["PHP_FCGI_MAX_REQUESTS"] = "0"  # workers otherwise retire after 500 requests
    port = web.free_port()
    return web.Server("php-cgi", [php_cgi, "-b", f"127.0.0.1:{port}"], port,
                      os.path.join(workdir, "php-cgi.log"), env)


def start_front(nginx, root, workdir, name, backend, keep_conn, pool):
    """nginx on a free port passing .vok and .php pages to backend."""
    return web.start_nginx(
        nginx, root, workdir, template=NGINX_CONFIG, name=f"nginx-{name}",
        backend_port=backend.port, params=FASTCGI_PARAMS,
        keepalive=f"        keepalive {pool};" if keep_conn else "",
        keep_conn="            fastcgi_keep_conn on;" if keep_conn else "")


def print_table(results, args):
    header = ["keep_conn", "conns", "server", "req/s", "p50 ms", "p99 ms", "errors",
              f"vok/{PEER}", "target", "met"]
    rows = []
    for mode, _ in MODES:
        for connections in args.connection_counts:
            group = results.get((mode, connections), {})
            peer = group.get(PEER)
            first = True
            for name in SERVER_NAMES:
                r = group.get(name)
                if r is None:
                    continue
                tail = ["", "", ""]
                if name == "vok" and peer:
                    ratio = r["rps"] / max(peer["rps"], 1e-9)
                    met = ratio >= TARGET and r["p99"] <= peer["p99"] and r["errors"] == 0
                    tail = [f"{ratio:.2f}", f">= {TARGET:g}, p99 <=", "yes" if met else "NO"]
                elif name == "vok-base" and peer:
                    tail = [f"{r['rps'] / max(peer['rps'], 1e-9):.2f}", "", ""]
                rows.append([mode if first else "", str(connections) if first else "", name,
                             f"{r['rps']:.0f}", f"{r['p50']:.2f}", f"{r['p99']:.2f}",
                             str(r["errors"])] + tail)
                first = False
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]

    def line(cells):
        left = [c.ljust(w) for c, w in zip(cells[:3], widths[:3])]
        right = [c.rjust(w) for c, w in zip(cells[3:], widths[3:])]
        return "  ".join(left + right).rstrip()

    print(f"\n{LABEL} through nginx ({NGINX_WORKERS} workers): wrk -t{args.threads} "
          f"-d{args.duration}s --latency on 127.0.0.1, after a {args.warmup} s warm-up "
          f"(php-fpm: static pool of {args.fpm_children}; php-cgi: {args.php_children} "
          f"workers; ratio > 1: vok is faster)")
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row))


def parse_counts(text):
    try:
        counts = [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        counts = []
    if not counts or min(counts) < 1:
        raise argparse.ArgumentTypeError("a comma-separated list of positive numbers")
    return counts


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Benchmarks vok --fcgi against php-fpm and php-cgi, all behind nginx.")
    parser.add_argument("--duration", type=int, default=5, help="seconds of each measured run")
    parser.add_argument("--warmup", type=int, default=1, help="seconds of each warm-up run")
    parser.add_argument("--connections", type=parse_counts, default=[16, 64],
                        dest="connection_counts",
                        help="comma-separated open connection counts (default 16,64)")
    parser.add_argument("--threads", type=int, default=2, help="wrk threads")
    parser.add_argument("--fpm-children", type=int, default=4,
                        help="php-fpm children in its static pool (default 4)")
    parser.add_argument("--php-children", type=int, default=2 * (os.cpu_count() or 1),
                        help="php-cgi worker processes (default: two per core)")
    parser.add_argument("--no-install", action="store_true", help="do not install missing packages")
    parser.add_argument("--vok", help="measure this vok binary instead of building one")
    parser.add_argument("--baseline", help="also measure this vok binary, as vok-base")
    parser.add_argument("--only", help="comma-separated servers to measure (default: all of "
                        + ", ".join(SERVER_NAMES) + " that apply)")
    args = parser.parse_args(argv)
    if min(args.duration, args.warmup, args.threads, args.php_children, args.fpm_children) < 1:
        parser.error("--duration, --warmup, --threads, --fpm-children and --php-children "
                     "must be at least 1")
    if min(args.connection_counts) < args.threads:
        parser.error("every connection count must be at least --threads")
    wanted = set(args.only.split(",")) if args.only else set(SERVER_NAMES)
    if not wanted <= set(SERVER_NAMES):
        parser.error("--only names servers among " + ", ".join(SERVER_NAMES))

    if not args.no_install:
        run.install_packages()
    wrk_path = web.find_tool(["wrk"], "wrk")
    nginx = web.find_tool(["nginx", "/usr/sbin/nginx"], "nginx")
    vok = web.vok_binary(args.vok) if "vok" in wanted else None
    php_fpm = web.find_tool(["php-fpm8.2", "/usr/sbin/php-fpm8.2"], "php8.2-fpm") \
        if PEER in wanted else None
    php_cgi = web.find_tool(["php-cgi8.2", "php-cgi"], "php8.2-cgi") if "php-cgi" in wanted else None

    workdir = tempfile.mkdtemp(prefix="vok-bench-fastcgi-")
    try:
        root = os.path.join(workdir, "site")
        write_site(root)
        expected = web.DYNAMIC_BODY.encode()
        # (name, page, start, nginx's keepalive pool with kept connections)
        servers = []
        if vok:
            servers.append(("vok", "/hello.vok", lambda: start_vok(vok, "vok", root, workdir),
                            VOK_KEEPALIVE))
        if args.baseline and "vok-base" in wanted:
            base = os.path.abspath(args.baseline)
            servers.append(("vok-base", "/hello.vok",
                            lambda: start_vok(base, "vok-base", root, workdir), VOK_KEEPALIVE))
        php_pool = lambda children: max(1, children // NGINX_WORKERS)
        if php_fpm:
            servers.append((PEER, "/hello.php",
                            lambda: start_php_fpm(php_fpm, args.fpm_children, workdir),
                            php_pool(args.fpm_children)))
        if php_cgi:
            servers.append(("php-cgi", "/hello.php",
                            lambda: start_php_cgi(php_cgi, args.php_children, workdir),
                            php_pool(args.php_children)))
        results = {}
        print(f"measuring ({args.duration} s per server and connection count, one at a time, "
              f"through nginx) ...")
        for mode, keep_conn in MODES:
            for name, page, start, pool in servers:
                backend = start()
                try:
                    front = start_front(nginx, root, workdir, f"{name}-{mode}", backend,
                                        keep_conn, pool)
                    try:
                        for connections in args.connection_counts:
                            run_args = copy.copy(args)
                            run_args.connections = connections
                            print(f"  keep_conn {mode}, {connections} connections:", end="")
                            measured = web.measure(front, [(LABEL, f"{page}?name={web.NAME_QUERY}",
                                                            expected)], wrk_path, run_args)
                            results.setdefault((mode, connections), {})[name] = measured[LABEL]
                    finally:
                        front.stop()
                finally:
                    backend.stop()
        print_table(results, args)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
