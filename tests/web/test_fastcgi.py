"""vok --fcgi and --fcgi-stdio behind real FastCGI peers: nginx (started
unprivileged with its own configuration in a temporary directory) and
cgi-fcgi, plus hand-made record streams that break the protocol.
"""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import webtest

BEGIN, ABORT, END, PARAMS, STDIN, STDOUT, GET_VALUES, GET_VALUES_RESULT, UNKNOWN_TYPE = 1, 2, 3, 4, 5, 6, 9, 10, 11
END_COMPLETE = b"\0" * 8
TOO_LARGE = (b"Status: 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
             + "413 请求过大\n".encode())

SITE = {
    "echo.vok": '设 q = 请求()\n打印(q["方法"] + " " + q["查询"] + " " + q["体"])\n',
    "form.vok": '设 p = 请求()["参数"]\n打印("name=" + p["name"] + " city=" + p["city"])\n',
    "upload.vok": '设 f = 上传文件("f")\n若 f == 空\n    打印("none")\n否则\n    打印(f.名, f.大小)\n终若\n',
    "headers.vok": '响应码(201)\n响应头("X-Vok", "yes")\n打印("made")\n',
    "big.vok": '输出(重复("0123456789", 500000))\n',
    # What a request could inherit from one before it.
    "sleep.vok": '睡眠(4000)\n打印("slept")\n',
    "seen.vok": ('设 q = 请求()\n'
                 '打印("addr=" + q["地址"] + " query=" + q["查询"] + " body=" + q["体"] + " cookies=", q["cookie"])\n'),
    **webtest.CHILD_OUTPUT_SITE,
}

CHILD_BODY = webtest.CHILD_OUTPUT_BODY
HTML_HEAD = b"Status: 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
CLEAN_ANSWER = [(STDOUT, 9, HTML_HEAD + b"addr= query=clean body= cookies= {}\n"), (STDOUT, 9, b""),
                (END, 9, END_COMPLETE)]

def record(rtype, rid, content=b"", padding=None, version=1):
    if padding is None:
        padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBx", version, rtype, rid, len(content), padding) + content + b"\0" * padding


def pair(name, value):
    def length(n):
        return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
    name, value = name.encode(), value.encode() if isinstance(value, str) else value
    return length(len(name)) + length(len(value)) + name + value


def begin(rid=1, role=1, keep=False):
    return record(BEGIN, rid, struct.pack(">HB5x", role, 1 if keep else 0))


def request_bytes(params, body=b"", rid=1, keep=False):
    data = begin(rid, keep=keep)
    blob = b"".join(pair(k, v) for k, v in params.items())
    for at in range(0, len(blob), 65535):
        data += record(PARAMS, rid, blob[at:at + 65535])
    data += record(PARAMS, rid)
    for at in range(0, len(body), 65535):
        data += record(STDIN, rid, body[at:at + 65535])
    return data + record(STDIN, rid)


def read_records(sock, until_end=True):
    """Records up to END_REQUEST (or the connection's end): [(type, id, content)]."""
    data, out = b"", []
    while True:
        while len(data) >= 8:
            _, rtype, rid, clen, plen = struct.unpack(">BBHHBx", data[:8])
            if len(data) < 8 + clen + plen:
                break
            out.append((rtype, rid, data[8:8 + clen]))
            data = data[8 + clen + plen:]
            if until_end and rtype in (END, GET_VALUES_RESULT):
                return out
        chunk = sock.recv(65536)
        if not chunk:
            return out
        data += chunk


def stdout_of(records):
    return b"".join(c for t, _, c in records if t == STDOUT)


def body_of(records):
    return stdout_of(records).split(b"\r\n\r\n", 1)[1]


def hostile_sequences(script):
    """(name, records sent before a clean request with request id 9, what
    the responder answers to them) for a responder whose scripts live
    beside `script`, which prints what a request sees. The clean request
    that follows on the same stream must see only what it carried."""
    big = b"p" * 60000
    forged = pair("REMOTE_ADDR", "6.6.6.6") + pair("HTTP_COOKIE", "forged=1")
    carrying = {"SCRIPT_FILENAME": script, "HTTP_COOKIE": "A=1", "REMOTE_ADDR": "1.2.3.4"}
    return [
        ("aborted request with a cookie and a body",
         begin(1, keep=True) + record(PARAMS, 1, b"".join(pair(k, v) for k, v in carrying.items()))
         + record(PARAMS, 1) + record(STDIN, 1, b"body A") + record(ABORT, 1),
         [(END, 1, END_COMPLETE)]),
        ("unfinished request dropped by the next BEGIN_REQUEST",
         begin(3, keep=True) + record(PARAMS, 3, b"".join(pair(k, v) for k, v in carrying.items()))
         + record(PARAMS, 3) + record(STDIN, 3, b"body A"),
         []),
        ("parameters over the limit, then bytes forging REMOTE_ADDR",
         begin(1, keep=True) + record(PARAMS, 1, pair("SCRIPT_FILENAME", script)) + record(PARAMS, 1, big)
         + record(PARAMS, 1, big) + record(PARAMS, 1, forged) + record(PARAMS, 1) + record(STDIN, 1, b"b")
         + record(STDIN, 1),
         [(STDOUT, 1, TOO_LARGE), (STDOUT, 1, b""), (END, 1, END_COMPLETE)]),
        ("records of other request ids, unknown types and a management query",
         begin(1, keep=True) + record(PARAMS, 2, forged) + record(STDIN, 2, b"x") + record(ABORT, 2)
         + record(77, 1, b"?") + record(GET_VALUES, 0, pair("FCGI_MPXS_CONNS", "") + pair("NOPE", ""))
         + record(PARAMS, 1, pair("SCRIPT_FILENAME", script)) + record(PARAMS, 1) + record(STDIN, 1),
         [(UNKNOWN_TYPE, 0, b"\x4d" + b"\0" * 7), (GET_VALUES_RESULT, 0, pair("FCGI_MPXS_CONNS", "0")),
          (STDOUT, 1, HTML_HEAD + b"addr= query= body= cookies= {}\n"), (STDOUT, 1, b""),
          (END, 1, END_COMPLETE)]),
        ("empty names, a length running past the stream, lying padding lengths",
         begin(1, keep=True) + record(PARAMS, 1, pair("SCRIPT_FILENAME", script) + pair("", "nameless")
                                      + b"\x81\0\0\0\x05AAAA", padding=255)
         + record(PARAMS, 1, padding=0) + record(STDIN, 1, padding=9),
         [(STDOUT, 1, HTML_HEAD + b"addr= query= body= cookies= {}\n"), (STDOUT, 1, b""),
          (END, 1, END_COMPLETE)]),
    ]


def clean_request(script):
    return request_bytes({"SCRIPT_FILENAME": script, "QUERY_STRING": "clean"}, rid=9, keep=True)

def joined(records):
    """Records with the STDOUT content of each request joined, so that the
    record boundaries of a response do not matter."""
    out = []
    for rtype, rid, content in records:
        if rtype == STDOUT and content and out and out[-1][:2] == (STDOUT, rid) and out[-1][2]:
            out[-1] = (STDOUT, rid, out[-1][2] + content)
        else:
            out.append((rtype, rid, content))
    return out


def connections_to(port):
    """The established TCP connections whose local end is 127.0.0.1:port."""
    found = []
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, state = fields[1], fields[3]
            if local == "0100007F:%04X" % port and state == "01":
                found.append(fields[2])
    return found


def read_until_end_of(sock, rid):
    """Records up to the END_REQUEST of request rid (or the connection's end)."""
    data, out = b"", []
    while True:
        while len(data) >= 8:
            _, rtype, got, clen, plen = struct.unpack(">BBHHBx", data[:8])
            if len(data) < 8 + clen + plen:
                break
            out.append((rtype, got, data[8:8 + clen]))
            data = data[8 + clen + plen:]
            if rtype == END and got == rid:
                return out
        chunk = sock.recv(65536)
        if not chunk:
            return out
        data += chunk


class FastcgiProcess(webtest.Server):
    """vok --fcgi PORT --根 ROOT (extra arguments allowed) with its standard error in a file."""

    def __init__(self, root, args=(), env=None):
        super().__init__(root, env, mode="--fcgi", args=args)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=20)

    def exchange(self, data):
        with self.connect() as s:
            s.sendall(data)
            return read_records(s)


class SiteTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="vok-fcgi-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        cls.root = os.path.join(cls.workdir, "site")
        os.makedirs(cls.root)
        webtest.write_files(cls.root, SITE)
        cls.vok = FastcgiProcess(cls.root)
        cls.addClassCleanup(cls.vok.stop_checked)

    def script(self, name):
        return os.path.join(self.root, name)

    def assert_still_serving(self):
        self.assertIsNone(self.vok.process.poll(), "vok ended")
        out = stdout_of(self.vok.exchange(request_bytes({"SCRIPT_FILENAME": self.script("echo.vok"),
                                                         "REQUEST_METHOD": "GET", "QUERY_STRING": "alive"})))
        self.assertIn(b"GET alive", out)


NGINX_CONF = """
daemon off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {work}/client_temp;
    proxy_temp_path {work}/proxy_temp;
    fastcgi_temp_path {work}/fastcgi_temp;
    uwsgi_temp_path {work}/uwsgi_temp;
    scgi_temp_path {work}/scgi_temp;
    client_max_body_size 20m;
    upstream vok {{
        server 127.0.0.1:{vok_port};
        keepalive 4;
    }}
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location ~ \\.vok$ {{
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_pass vok;
            fastcgi_keep_conn on;
        }}
    }}
}}
"""


class BehindNginx(SiteTestCase, webtest.FrontServerTestCase):
    @classmethod
    def setUpClass(cls):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if nginx is None:
            raise unittest.SkipTest("nginx is not installed")
        super().setUpClass()
        # Started by root, nginx runs its worker as an unprivileged user,
        # which must reach the temporary paths for bodies and buffered answers.
        os.chmod(cls.workdir, 0o755)
        cls.port = webtest.free_port()
        conf = os.path.join(cls.workdir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(work=cls.workdir, vok_port=cls.vok.port, port=cls.port, root=cls.root))
        cls.nginx = subprocess.Popen([nginx, "-p", cls.workdir, "-c", conf], stderr=subprocess.DEVNULL)
        cls.addClassCleanup(cls.stop_nginx)
        if not webtest.wait_for_port(cls.port, cls.nginx):
            raise RuntimeError("nginx did not start")

    @classmethod
    def stop_nginx(cls):
        cls.nginx.terminate()
        cls.nginx.wait(timeout=10)

    def test_get_with_query(self):
        head, body = self.curl(self.url("/echo.vok?x=1&y=%E4%B8%AD"))
        self.assertIn("200 OK", head.splitlines()[0])
        self.assertEqual(body, b"GET x=1&y=%E4%B8%AD \n")

    def test_post_form(self):
        _, body = self.curl("--data-urlencode", "name=李 四", "--data", "city=Paris", self.url("/form.vok"))
        self.assertEqual(body.decode(), "name=李 四 city=Paris\n")

    def test_multipart_upload(self):
        path = os.path.join(self.workdir, "up.bin")
        with open(path, "wb") as f:
            f.write(bytes(range(256)) * 40)
        _, body = self.curl("-F", "f=@%s;filename=up.bin" % path, self.url("/upload.vok"))
        self.assertEqual(body, b"up.bin 10240\n")

    def test_status_and_header_set_by_the_script(self):
        head, body = self.curl(self.url("/headers.vok"))
        self.assertIn("201", head.splitlines()[0])
        self.assertIn("X-Vok: yes", head)
        self.assertEqual(body, b"made\n")

    def test_large_response(self):
        _, body = self.curl(self.url("/big.vok"))
        self.assertEqual(len(body), 5000000)
        self.assertEqual(body, b"0123456789" * 500000)

    def test_keep_connection_requests_see_only_their_own_parameters(self):
        # Many requests in a row over one kept upstream connection.
        for n in range(8):
            _, body = self.curl("-b", "c%d=%d" % (n, n), self.url("/seen.vok?n=%d" % n))
            self.assertEqual(body, b'addr=127.0.0.1 query=n=%d body= cookies= {"c%d": "%d"}\n' % (n, n, n))
        self.assertEqual(len(connections_to(self.vok.port)), 1)
        self.assertIsNone(self.vok.process.poll())


class WithCgiFcgi(SiteTestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("cgi-fcgi") is None:
            raise unittest.SkipTest("cgi-fcgi is not installed")
        super().setUpClass()

    def cgi_fcgi(self, target, env, body=b""):
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **env}
        done = subprocess.run(["cgi-fcgi", "-bind", "-connect", target], input=body, capture_output=True,
                              env=environment, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_tcp(self):
        out = self.cgi_fcgi("127.0.0.1:%d" % self.vok.port,
                            {"SCRIPT_FILENAME": self.script("echo.vok"), "REQUEST_METHOD": "POST",
                             "QUERY_STRING": "t=1", "CONTENT_LENGTH": "5"}, b"hello")
        self.assertTrue(out.startswith(b"Status: 200 OK\r\n"), out)
        self.assertTrue(out.endswith(b"\r\n\r\nPOST t=1 hello\n"), out)

    def test_stdio_on_a_listening_standard_input(self):
        # As a web server spawns a responder: standard input is a listening
        # socket; three requests, then the request limit ends the process.
        path = os.path.join(self.workdir, "stdio.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(4)
        env = dict(os.environ, VOK_FCGI_MAXREQ="3")
        proc = subprocess.Popen([webtest.VOK, "--fcgi-stdio", "--根", self.root], stdin=listener.fileno(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        listener.close()
        try:
            for n in range(3):
                out = self.cgi_fcgi(path, {"SCRIPT_FILENAME": self.script("echo.vok"), "REQUEST_METHOD": "GET",
                                           "QUERY_STRING": "s=%d" % n})
                self.assertTrue(out.endswith(b"GET s=%d \n" % n), out)
            self.assertEqual(proc.wait(timeout=10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            err = proc.stderr.read().decode("utf-8", "replace")
            proc.stderr.close()
        self.assertNotIn("Sanitizer", err)


    def test_hostile_sequences_on_a_listening_standard_input(self):
        path = os.path.join(self.workdir, "hostile.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(4)
        proc = subprocess.Popen([webtest.VOK, "--fcgi-stdio", "--根", self.root], stdin=listener.fileno(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        listener.close()
        script = self.script("seen.vok")
        try:
            for name, before, answer in hostile_sequences(script):
                with self.subTest(name):
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                        s.settimeout(20)
                        s.connect(path)
                        s.sendall(before + clean_request(script))
                        self.assertEqual(joined(read_until_end_of(s, 9)), answer + CLEAN_ANSWER)
        finally:
            proc.kill()
            proc.wait()
            err = proc.stderr.read().decode("utf-8", "replace")
            proc.stderr.close()
        self.assertNotIn("Sanitizer", err)


class StdioStream(unittest.TestCase):
    """--fcgi-stdio with the record stream itself on standard input."""

    def run_stdio(self, data, env=None):
        workdir = tempfile.mkdtemp(prefix="vok-fcgi-stdio-")
        self.addCleanup(shutil.rmtree, workdir, True)
        webtest.write_files(workdir, SITE)
        environment = dict(os.environ, **(env or {}))
        done = subprocess.run([webtest.VOK, "--fcgi-stdio", "--根", workdir], input=data(workdir),
                              capture_output=True, env=environment, timeout=60)
        self.assertNotIn(b"Sanitizer", done.stderr)
        self.assertNotIn(b"runtime error:", done.stderr)
        self.last_stderr = done.stderr
        return done.returncode, done.stdout

    def test_answers_under_the_begin_request_id_and_stops_at_the_limit(self):
        def data(root):
            return b"".join(request_bytes({"SCRIPT_FILENAME": os.path.join(root, "echo.vok"),
                                           "QUERY_STRING": "r=%d" % rid}, rid=rid) for rid in (5, 300, 7, 8))
        status, out = self.run_stdio(data, {"VOK_FCGI_MAXREQ": "3"})
        self.assertEqual(status, 0)
        records = read_records(FakeSocket(out), until_end=False)
        ends = [rid for t, rid, _ in records if t == END]
        self.assertEqual(ends, [5, 300, 7])
        self.assertEqual({rid for _, rid, _ in records}, {5, 300, 7})
        self.assertIn(b"GET r=300 \n", b"".join(c for t, rid, c in records if t == STDOUT and rid == 300))

    def test_malformed_streams_end_quietly(self):
        good = lambda root: request_bytes({"SCRIPT_FILENAME": os.path.join(root, "echo.vok")})
        cases = {
            "truncated header": lambda root: good(root) + b"\x01\x01",
            "wrong version": lambda root: good(root) + record(BEGIN, 2, b"\0\1\0\0\0\0\0\0", version=2) + good(root),
            "padding that lies": lambda root: good(root) + record(STDIN, 1, b"abc", padding=200)[:20],
        }
        for name, data in cases.items():
            with self.subTest(name):
                status, out = self.run_stdio(data)
                self.assertEqual(status, 0)
                ends = [t for t, _, _ in read_records(FakeSocket(out), until_end=False) if t == END]
                self.assertEqual(len(ends), 1)

    def test_hostile_sequences_leave_nothing_to_the_next_request(self):
        for index, (name, _, answer) in enumerate(hostile_sequences("")):
            with self.subTest(name):
                def data(root, index=index):
                    script = os.path.join(root, "seen.vok")
                    return hostile_sequences(script)[index][1] + clean_request(script)
                status, out = self.run_stdio(data)
                self.assertEqual(status, 0)
                self.assertEqual(joined(read_records(FakeSocket(out), until_end=False)), answer + CLEAN_ANSWER)

    def test_children_threads_and_input_stay_off_the_channel(self):
        # The script reads "all input" and runs children between records;
        # the request after it must still be read and answered.
        def data(root):
            return (request_bytes({"SCRIPT_FILENAME": os.path.join(root, "child.vok")}, rid=1, keep=True)
                    + clean_request(os.path.join(root, "seen.vok")))
        status, out = self.run_stdio(data)
        self.assertEqual(status, 0)
        records = joined(read_records(FakeSocket(out), until_end=False))
        self.assertEqual(records, [(STDOUT, 1, HTML_HEAD + CHILD_BODY), (STDOUT, 1, b""), (END, 1, END_COMPLETE)]
                         + CLEAN_ANSWER)
        self.assertIn(b"Set-Cookie: started=1", self.last_stderr)


class FakeSocket:
    def __init__(self, data):
        self.data = data

    def recv(self, n):
        chunk, self.data = self.data[:n], self.data[n:]
        return chunk


class BadPeers(SiteTestCase):
    def echo(self, extra=None, rid=1, keep=False, body=b""):
        params = {"SCRIPT_FILENAME": self.script("echo.vok"), "REQUEST_METHOD": "GET", "QUERY_STRING": "q"}
        params.update(extra or {})
        return request_bytes(params, body, rid=rid, keep=keep)

    def test_oversized_parameters_and_body_get_413(self):
        cases = {
            "parameters over 64 KiB": self.echo({"HTTP_X_BIG": "v" * 70000}),
            "body over 8 MiB": self.echo(body=b"b" * 9000000),
        }
        for name, data in cases.items():
            with self.subTest(name):
                records = self.vok.exchange(data)
                self.assertEqual(stdout_of(records),
                                 b"Status: 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                                 + "413 请求过大\n".encode())
                self.assertEqual(records[-1], (END, 1, b"\0" * 8))
        self.assert_still_serving()

    def test_control_records(self):
        with self.subTest("authorizer role"):
            with self.vok.connect() as s:
                s.sendall(begin(rid=4, role=2))
                self.assertEqual(read_records(s, until_end=False), [(END, 4, b"\0\0\0\0\3\0\0\0")])
        with self.subTest("get values"):
            with self.vok.connect() as s:
                s.sendall(record(GET_VALUES, 0, pair("FCGI_MPXS_CONNS", "") + pair("FCGI_MAX_REQS", "")))
                self.assertEqual(read_records(s), [(GET_VALUES_RESULT, 0, pair("FCGI_MPXS_CONNS", "0")
                                                    + pair("FCGI_MAX_REQS", "10000"))])
        with self.subTest("abort without the keep-connection flag"):
            with self.vok.connect() as s:
                s.sendall(begin(rid=2) + record(ABORT, 2))
                self.assertEqual(read_records(s, until_end=False), [(END, 2, END_COMPLETE)])

    def test_hostile_sequences_leave_nothing_to_the_next_request(self):
        script = self.script("seen.vok")
        for name, before, answer in hostile_sequences(script):
            with self.subTest(name):
                with self.vok.connect() as s:
                    s.sendall(before + clean_request(script))
                    self.assertEqual(joined(read_until_end_of(s, 9)), answer + CLEAN_ANSWER)
        self.assert_still_serving()

    def test_slow_clients_and_blocked_scripts_do_not_hold_up_others(self):
        # Clients that stop halfway through their requests, and more
        # scripts that sleep than the server has threads for at first:
        # a plain request is answered long before the sleepers wake.
        script = self.script("seen.vok")
        slow, sleepers = [], []
        try:
            for n in range(40):
                s = self.vok.connect()
                slow.append(s)
                s.sendall(begin(rid=1, keep=True) + record(PARAMS, 1, pair("SCRIPT_FILENAME", script))[:12])
            for n in range(8):
                s = self.vok.connect()
                sleepers.append(s)
                s.sendall(self.echo({"SCRIPT_FILENAME": self.script("sleep.vok")}))
            started = time.monotonic()
            with self.vok.connect() as s:
                s.sendall(clean_request(script))
                self.assertEqual(joined(read_until_end_of(s, 9)), CLEAN_ANSWER)
            self.assertLess(time.monotonic() - started, 3.0)
            for s in sleepers:
                self.assertTrue(stdout_of(read_records(s)).endswith(b"slept\n"))
        finally:
            for s in slow + sleepers:
                s.close()
        self.assert_still_serving()

    def test_pipelined_requests_on_a_kept_connection(self):
        data = b"".join(self.echo({"QUERY_STRING": "p=%d" % n}, rid=n + 1, keep=True) for n in range(5))
        with self.vok.connect() as s:
            s.sendall(data)
            records = read_until_end_of(s, 5)
        for n in range(5):
            self.assertTrue(stdout_of([r for r in records if r[1] == n + 1]).endswith(b"GET p=%d \n" % n))
        self.assertEqual([rid for t, rid, _ in records if t == END], [1, 2, 3, 4, 5])

    def test_keep_connection_on_one_socket(self):
        with self.vok.connect() as s:
            for n in range(3):
                s.sendall(self.echo({"QUERY_STRING": "k=%d" % n}, rid=n + 1, keep=True))
                records = read_records(s)
                self.assertTrue(stdout_of(records).endswith(b"GET k=%d \n" % n))
                self.assertTrue(all(rid == n + 1 for _, rid, _ in records))

    def test_broken_streams_end_the_connection_only(self):
        cases = {
            "wrong version": record(BEGIN, 1, b"\0\1\0\0\0\0\0\0", version=9),
            "truncated record": begin() + record(PARAMS, 1, b"x" * 100)[:50],
            "oversized length with no content": struct.pack(">BBHHBx", 1, PARAMS, 1, 65535, 255),
            "padding that lies": begin() + record(STDIN, 1, b"abc", padding=255)[:30],
            "disconnect mid-request": self.echo()[:-16],
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.vok.connect() as s:
                    s.sendall(data)
                    s.shutdown(socket.SHUT_WR)
                    self.assertEqual(read_records(s, until_end=False), [])
        self.assert_still_serving()

    def test_parameters_split_with_long_form_lengths(self):
        value = "x" * 200
        blob = pair("SCRIPT_FILENAME", self.script("echo.vok")) + pair("QUERY_STRING", value)
        data = begin() + b"".join(record(PARAMS, 1, blob[i:i + 7]) for i in range(0, len(blob), 7))
        data += record(PARAMS, 1) + record(STDIN, 1)
        self.assertTrue(stdout_of(self.vok.exchange(data)).endswith(("GET %s \n" % value).encode()))


class ListeningAddress(unittest.TestCase):
    def test_allowed_clients_and_bad_options(self):
        workdir = tempfile.mkdtemp(prefix="vok-fcgi-")
        self.addCleanup(shutil.rmtree, workdir, True)
        root = os.path.join(workdir, "site")
        webtest.write_files(root, SITE)
        vok = FastcgiProcess(root, env={"VOK_FCGI_ALLOWED": "10.9.8.7"})
        try:
            # Closed at once: nothing comes back (a reset, as the request
            # was never read, or an orderly end).
            with vok.connect() as s:
                try:
                    s.sendall(request_bytes({"SCRIPT_FILENAME": os.path.join(root, "echo.vok")}))
                    answer = read_records(s, until_end=False)
                except ConnectionResetError:
                    answer = []
                self.assertEqual(answer, [])
        finally:
            vok.stop()
        self.assertIn("正在监听 127.0.0.1:%d" % vok.port, vok.stderr())
        # Every interface on request, and an allowed client is served.
        vok = FastcgiProcess(root, ["--监听", "0.0.0.0"], env={"VOK_FCGI_ALLOWED": "10.9.8.7, 127.0.0.1"})
        try:
            out = stdout_of(vok.exchange(request_bytes({"SCRIPT_FILENAME": os.path.join(root, "echo.vok"),
                                                        "QUERY_STRING": "ok"})))
            self.assertTrue(out.endswith(b"GET ok \n"), out)
        finally:
            vok.stop()
        self.assertIn("正在监听 0.0.0.0:%d" % vok.port, vok.stderr())
        for args, env in ((["--监听", "1.2.3"], {}), ([], {"VOK_FCGI_ALLOWED": "nope"})):
            with self.subTest(args=args, env=env):
                done = subprocess.run([webtest.VOK, "--fcgi", str(webtest.free_port()), *args], capture_output=True,
                                      env=dict(os.environ, **env), timeout=10)
                self.assertEqual(done.returncode, 2)


if __name__ == "__main__":
    webtest.main()
