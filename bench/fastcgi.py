#!/usr/bin/env python3
"""Benchmarks `vok --fcgi` against PHP's php-cgi, both behind nginx, with wrk
on loopback.

    python3 bench/fastcgi.py [--duration S] [--connections N] [--threads N]
                             [--php-children N] [--no-install] [--vok PATH]

Steps:
  1. installs what is missing with apt-get (scripts/install-deps.sh, then
     bench/install-peers.sh, which brings wrk, nginx and php8.2-cgi);
  2. builds vok in Release into build-bench/ as bench/run.py does (unless
     --vok names a binary);
  3. writes the dynamic page of bench/web.py in Vok and in PHP into a
     temporary directory: it prints the query parameter `name`;
  4. for each of the two, starts the FastCGI server on a free loopback port
     (`vok --fcgi PORT --根 SITE`; `php-cgi -b 127.0.0.1:PORT` with
     --php-children worker processes, two per core by default, which never
     retire) and an unprivileged nginx in front of it from a generated
     configuration (one worker per core, access log off). nginx keeps its
     connections to vok open (fastcgi_keep_conn on and an upstream
     keepalive pool); to php-cgi it opens one connection per request, since
     each php-cgi worker serves one connection at a time and a pool of idle
     kept connections would leave requests waiting behind them;
  5. checks that the page answers with the expected bytes through nginx,
     warms it up with a short wrk run and measures it with `wrk --latency`;
  6. prints requests/s, p50 and p99 latency and errors (non-2xx/3xx answers
     plus socket errors) of both, the ratio vok/php of the requests/s, the
     target (at least equal) and whether vok met it (the ratio and zero
     errors of its own).

wrk, nginx and the FastCGI server share the machine's cores, so the numbers
are throughput on this machine under that load, not of the server alone.
"""

import argparse
import os
import tempfile
import shutil

import run
import web

LABEL = "dynamic page"
TARGET = 1.0

# Everything the two servers read from nginx, written out here so that the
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

# (name in the table, page)
SERVERS = [("vok", "/hello.vok?name=" + web.NAME_QUERY),
           ("php-cgi", "/hello.php?name=" + web.NAME_QUERY)]


def write_site(root):
    os.makedirs(root)
    for name, text in (("hello.vok", web.VOK_PAGE), ("hello.php", web.PHP_PAGE)):
        with open(os.path.join(root, name), "w", encoding="utf-8") as f:
            f.write(text)
    # nginx workers of a root master read the site as the configured user.
    for directory, _, _ in os.walk(os.path.dirname(root)):
        os.chmod(directory, 0o755)


def start_vok(vok, root, workdir):
    env = dict(os.environ)
    env.pop("VOK_WEB_RIZHI", None)
    env.pop("VOK_FCGI_ALLOWED", None)
    port = web.free_port()
    return web.Server("vok --fcgi", [vok, "--fcgi", str(port), "--根", root], port,
                      os.path.join(workdir, "vok.log"), env)


def start_php_cgi(php_cgi, children, workdir):
    env = dict(os.environ)
    env["PHP_FCGI_CHILDREN"] = str(children)
    env["PHP_FCGI_MAX_REQUESTS"] = "0"  # workers otherwise retire after 500 requests
    port = web.free_port()
    return web.Server("php-cgi", [php_cgi, "-b", f"127.0.0.1:{port}"], port,
                      os.path.join(workdir, "php-cgi.log"), env)


def start_front(nginx, root, workdir, name, backend, keep_conn):
    """nginx on a free port passing .vok and .php pages to backend."""
    return web.start_nginx(
        nginx, root, workdir, template=NGINX_CONFIG, name=f"nginx-{name}",
        backend_port=backend.port, params=FASTCGI_PARAMS,
        keepalive="        keepalive 32;" if keep_conn else "",
        keep_conn="            fastcgi_keep_conn on;" if keep_conn else "")


def print_table(results, args):
    header = ["server", "req/s", "p50 ms", "p99 ms", "errors", "vok/php", "target", "met"]
    mine, theirs = results["vok"], results["php-cgi"]
    ratio = mine["rps"] / max(theirs["rps"], 1e-9)
    met = ratio >= TARGET and mine["errors"] == 0
    rows = []
    for name, r, tail in (("vok", mine, [f"{ratio:.2f}", f">= {TARGET:g}", "yes" if met else "NO"]),
                          ("php-cgi", theirs, ["", "", ""])):
        rows.append([name, f"{r['rps']:.0f}", f"{r['p50']:.2f}", f"{r['p99']:.2f}",
                     str(r["errors"])] + tail)
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]

    def line(cells):
        return "  ".join([cells[0].ljust(widths[0])]
                         + [c.rjust(w) for c, w in zip(cells[1:], widths[1:])]).rstrip()

    print(f"\n{LABEL} through nginx: wrk -t{args.threads} -c{args.connections} "
          f"-d{args.duration}s --latency on 127.0.0.1, after a {args.warmup} s warm-up "
          f"(php-cgi: {args.php_children} workers; ratio > 1: vok is faster)")
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row))


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Benchmarks vok --fcgi against php-cgi, both behind nginx.")
    parser.add_argument("--duration", type=int, default=5, help="seconds of each measured run")
    parser.add_argument("--warmup", type=int, default=1, help="seconds of each warm-up run")
    parser.add_argument("--connections", type=int, default=32, help="open connections")
    parser.add_argument("--threads", type=int, default=2, help="wrk threads")
    parser.add_argument("--php-children", type=int, default=2 * (os.cpu_count() or 1),
                        help="php-cgi worker processes (default: two per core)")
    parser.add_argument("--no-install", action="store_true", help="do not install missing packages")
    parser.add_argument("--vok", help="measure this vok binary instead of building one")
    args = parser.parse_args(argv)
    if min(args.duration, args.warmup, args.connections, args.threads, args.php_children) < 1:
        parser.error("--duration, --warmup, --connections, --threads and --php-children "
                     "must be at least 1")
    if args.connections < args.threads:
        parser.error("--connections must be at least --threads")

    if not args.no_install:
        run.install_packages()
    wrk_path = web.find_tool(["wrk"], "wrk")
    nginx = web.find_tool(["nginx", "/usr/sbin/nginx"], "nginx")
    php_cgi = web.find_tool(["php-cgi8.2", "php-cgi"], "php8.2-cgi")
    vok = web.vok_binary(args.vok)

    workdir = tempfile.mkdtemp(prefix="vok-bench-fastcgi-")
    try:
        root = os.path.join(workdir, "site")
        write_site(root)
        expected = web.DYNAMIC_BODY.encode()
        starts = {"vok": (lambda: start_vok(vok, root, workdir), True),
                  "php-cgi": (lambda: start_php_cgi(php_cgi, args.php_children, workdir), False)}
        results = {}
        print(f"measuring ({args.duration} s per server, one at a time, through nginx) ...")
        for name, path in SERVERS:
            start, keep_conn = starts[name]
            backend = start()
            try:
                front = start_front(nginx, root, workdir, name, backend, keep_conn)
                try:
                    results[name] = web.measure(front, [(LABEL, path, expected)], wrk_path,
                                                args)[LABEL]
                finally:
                    front.stop()
            finally:
                backend.stop()
        print_table(results, args)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
