"""取网页, the HTTP/1.0 client, against real servers over loopback: vok
--serve, Python's http.server, and small socket servers that answer with
exactly the bytes a test wants (or never answer, or hang up early)."""
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import webtest

# The script under test prints its result as JSON, so every test compares
# one line.
FETCH = """设 r = 取网页(%s)
打印(转JSON(r))
"""


def run_script(source, env=None, timeout=60):
    """Runs vok -e source; (exit status, stdout text, stderr text)."""
    environment = dict(os.environ)
    for name in ("VOK_WANGYE_CHAOSHI", "VOK_WANGYE_ZONGSHI", "VOK_WANGYE_ZUIDA"):
        environment.pop(name, None)
    environment.update(env or {})
    done = subprocess.run([webtest.VOK, "-e", source], capture_output=True, timeout=timeout, env=environment)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


class CannedServer:
    """Accepts connections on a free loopback port; for each one reads the
    request head, records it, then acts: sends `answer` and closes, or for
    answer None holds the connection silent until stopped."""

    def __init__(self, answer, close_first=False):
        self.answer = answer
        self.close_first = close_first
        self.requests = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            if self.close_first:
                conn.close()
                continue
            head = b""
            while b"\r\n\r\n" not in head:
                piece = conn.recv(4096)
                if not piece:
                    break
                head += piece
            self.requests.append(head)
            if self.answer is None:
                self.held.append(conn)
                continue
            try:
                for piece in self.answer if isinstance(self.answer, list) else [self.answer]:
                    conn.sendall(piece)
            except OSError:
                pass
            conn.close()

    def stop(self):
        self.listener.close()
        for conn in self.held:
            conn.close()

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)


class CannedAnswers(unittest.TestCase):
    def serve(self, answer, **options):
        server = CannedServer(answer, **options)
        self.addCleanup(server.stop)
        return server

    def fetch(self, url, headers=None, env=None):
        args = json.dumps(url, ensure_ascii=False)
        if headers is not None:
            args += ", " + headers
        status, out, err = run_script(FETCH % args, env)
        self.assertEqual(status, 0, err)
        return json.loads(out)

    def test_status_headers_and_body_are_split_as_received(self):
        cases = [
            # (answer, expected result)
            (b"HTTP/1.1 404 Not Found\r\nContent-Type:  text/html\r\nX-Dup: 1\r\nx-dup: 2\r\nX-Dup: 3\r\n"
             b"Empty:\r\nLine without colon\r\n: nameless\r\n\r\nbody\r\n\r\nmore",
             {"码": 404, "头": {"Content-Type": "text/html", "X-Dup": "3", "x-dup": "2", "Empty": ""},
              "体": "body\r\n\r\nmore"}),
            # Lines split at CR alone as well; a bare LF stays in the line.
            (b"HTTP/1.0 200 OK\rA: 1\r\nB: 2\nC: 3\r\n\r\n",
             {"码": 200, "头": {"A": "1", "B": "2\nC: 3"}, "体": ""}),
            # Without the blank line: the code of the first line, nothing else.
            (b"HTTP/1.0 302 Found\r\nLocation: /elsewhere\r\n",
             {"码": 302, "头": {}, "体": ""}),
            # Spaces before the code; the code ends at the first non-digit.
            (b"HTTP/1.1    201Created\r\n\r\nx", {"码": 201, "头": {}, "体": "x"}),
            # Not a status line, or too short to be one: code 0.
            (b"hello there, world\r\n\r\n", {"码": 0, "头": {}, "体": ""}),
            (b"HTTP/1.0 200", {"码": 0, "头": {}, "体": ""}),
            # A header name longer than 254 bytes is not a header.
            (b"HTTP/1.0 200 OK\r\n" + b"N" * 255 + b": v\r\n" + b"M" * 254 + b": w\r\n\r\n",
             {"码": 200, "头": {"M" * 254: "w"}, "体": ""}),
        ]
        for answer, expected in cases:
            with self.subTest(answer=answer[:40]):
                server = self.serve(answer)
                self.assertEqual(self.fetch(server.url()), expected)

    def test_request_head_as_sent(self):
        server = self.serve(b"HTTP/1.0 200 OK\r\n\r\nok")
        url = "http://127.0.0.1:%d/a/b?q=1&r=%%20" % server.port
        result = self.fetch(url, '{"X-B": "2", "数": 5, "X-A": "一"}')
        self.assertEqual(result["体"], "ok")
        self.assertEqual(server.requests[0].decode("utf-8"),
                         "GET /a/b?q=1&r=%20 HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: vok/0.9.7\r\n"
                         "Connection: close\r\nX-B: 2\r\nX-A: 一\r\n\r\n")

    def test_address_forms(self):
        server = self.serve(b"HTTP/1.0 200 OK\r\n\r\nhere")
        for url, path in [
            ("http://127.0.0.1:%d" % server.port, "/"),
            ("http://127.0.0.1:%d?x" % server.port, "/"),
            # The port is read modulo 65536.
            ("http://127.0.0.1:%d/p" % (server.port + 65536), "/p"),
            # A path longer than 1023 bytes is cut there.
            ("http://127.0.0.1:%d/%s" % (server.port, "z" * 2000), "/" + "z" * 1022),
        ]:
            with self.subTest(url=url[:50]):
                before = len(server.requests)
                self.assertEqual(self.fetch(url)["体"], "here")
                self.assertTrue(server.requests[before].startswith(("GET %s HTTP/1.0\r\n" % path).encode()))

    def test_no_answer_gives_null(self):
        gone = socket.socket()
        gone.bind(("127.0.0.1", 0))
        refused_port = gone.getsockname()[1]
        gone.close()
        closer = self.serve(b"", close_first=True)
        for url in ["http://127.0.0.1:%d/" % refused_port, closer.url(), "http://no-such-host.invalid/",
                    "http://", "http://:%d/" % closer.port, "http://127.0.0.1:0/"]:
            with self.subTest(url=url):
                self.assertIsNone(self.fetch(url))

    def test_a_silent_server_times_out(self):
        silent = self.serve(None)
        started = time.monotonic()
        self.assertIsNone(self.fetch(silent.url(), env={"VOK_WANGYE_CHAOSHI": "300"}))
        self.assertLess(time.monotonic() - started, 20)

    def test_an_answer_that_stops_midway_keeps_what_arrived(self):
        # The server sends a head and part of a body, then stays silent.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        held = []

        def answer_half():
            conn, _ = listener.accept()
            conn.recv(4096)
            conn.sendall(b"HTTP/1.0 200 OK\r\nA: 1\r\n\r\npart")
            held.append(conn)

        threading.Thread(target=answer_half, daemon=True).start()
        self.addCleanup(lambda: [c.close() for c in held])
        port = listener.getsockname()[1]
        result = self.fetch("http://127.0.0.1:%d/" % port, env={"VOK_WANGYE_CHAOSHI": "300"})
        self.assertEqual(result, {"码": 200, "头": {"A": "1"}, "体": "part"})

    def test_a_hundred_megabyte_answer_arrives_whole(self):
        block = bytes(range(256)) * 4096  # 1 MiB
        server = self.serve([b"HTTP/1.0 200 OK\r\nContent-Length: 104857600\r\n\r\n"] + [block] * 100)
        script = """设 r = 取网页("%s")
打印(r["码"], 长度(r["体"]), md5(r["体"]) == md5(重复(读文件("%s"), 100)))
"""
        with tempfile.TemporaryDirectory() as work:
            block_path = os.path.join(work, "block")
            with open(block_path, "wb") as f:
                f.write(block)
            status, out, err = run_script(script % (server.url(), block_path))
        self.assertEqual((status, out), (0, "200 104857600 真\n"), err)

    def test_whole_time_and_size_limits(self):
        # A server that never stops trickling: a byte every 50 ms stays
        # within the per-wait time-out but not within the whole time limit.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        self.addCleanup(listener.close)
        stop = threading.Event()
        self.addCleanup(stop.set)

        def trickle():
            conn, _ = listener.accept()
            conn.recv(4096)
            try:
                conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
                while not stop.wait(0.05):
                    conn.sendall(b"x")
            except OSError:
                pass
            conn.close()

        threading.Thread(target=trickle, daemon=True).start()
        trickling = "http://127.0.0.1:%d/" % listener.getsockname()[1]
        big = self.serve(b"HTTP/1.0 200 OK\r\n\r\n" + b"y" * 5000)
        script = "试\n    设 r = 取网页(\"%s\")\n    打印(长度(r[\"体\"]))\n捕 e\n    打印(e)\n终\n"
        cases = [
            (trickling, {"VOK_WANGYE_CHAOSHI": "1000", "VOK_WANGYE_ZONGSHI": "600"},
             "取网页：%s 超过总时限 600 毫秒（VOK_WANGYE_ZONGSHI）" % trickling),
            (big.url(), {"VOK_WANGYE_ZUIDA": "4096"}, "取网页：%s 的回答超过 4096 字节（VOK_WANGYE_ZUIDA）" % big.url()),
            # At the limit exactly, and with the limit off, the answer is whole.
            (big.url(), {"VOK_WANGYE_ZUIDA": "5019"}, "5000"),
            (big.url(), {"VOK_WANGYE_ZUIDA": "0"}, "5000"),
        ]
        for url, env, expected in cases:
            with self.subTest(env=env):
                started = time.monotonic()
                status, out, err = run_script(script % url, env)
                self.assertEqual((status, out), (0, expected + "\n"), err)
                self.assertLess(time.monotonic() - started, 10)

    def test_refused_requests(self):
        server = self.serve(b"HTTP/1.0 200 OK\r\n\r\n")
        long_value = "v" * 595
        cases = [
            ('"https://example.com/"', "取网页：只支持 http:// 开头的网址（https 需要 TLS，本版本不做）"),
            ('"HTTP://127.0.0.1/"', "取网页：只支持 http:// 开头的网址（https 需要 TLS，本版本不做）"),
            ('5', "取网页 的第 1 个参数应为字符串"),
            ('"%s", [1]' % server.url(), "取网页 的第 2 个参数应为字典"),
            ('"%s", {}, 1' % server.url(), "取网页 需要 1 或 2 个参数：网址[, 头部字典]"),
            # Outside text must not add header lines or change the request line.
            ('"%s", {"X": "a\\r\\nInjected: 1"}' % server.url(), "取网页：头部 X 的名字或值含有换行、冒号或控制字符"),
            ('"%s", {"X: y": "a"}' % server.url(), "取网页：头部 X: y 的名字或值含有换行、冒号或控制字符"),
            ('"%s", {"": "a"}' % server.url(), "取网页：头部  的名字或值含有换行、冒号或控制字符"),
            ('"%s"' % server.url("/a b"), "取网页：网址不能含空格或控制字符"),
            ('"%s"' % server.url("/a\\r\\nX: 1"), "取网页：网址不能含空格或控制字符"),
            # A line of 600 bytes, and a head past 1399 bytes.
            ('"%s", {"X": "%s"}' % (server.url(), long_value), "取网页：头部 X 太长（一行最多 599 字节）"),
            ('"%s", {"A": "%s", "B": "%s", "C": "%s"}' % (server.url(), "a" * 500, "b" * 500, "c" * 500),
             "取网页：请求头太长（最多 1399 字节）"),
        ]
        for args, message in cases:
            with self.subTest(args=args[:60]):
                status, out, err = run_script("试\n    取网页(%s)\n捕 e\n    打印(e)\n终\n" % args)
                self.assertEqual((status, out), (0, message + "\n"), err)
        self.assertEqual(server.requests, [])
        # One byte less than the line limit goes out.
        result = self.fetch(server.url(), '{"X": "%s"}' % long_value[:-1])
        self.assertEqual(result["码"], 200)
        self.assertIn(("X: " + long_value[:-1] + "\r\n").encode(), server.requests[0])


class RealServers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="vok-client-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        root = os.path.join(cls.workdir, "site")
        webtest.write_files(root, {"hello.txt": "你好\n", "page.vok": '响应头("X-Made", "vok")\n输出("来自脚本")\n'})
        cls.vok = webtest.Server(root)
        cls.addClassCleanup(cls.vok.stop)
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=root, **k)
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        cls.python = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.python.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.python.server_close)
        cls.addClassCleanup(cls.python.shutdown)

    def test_fetching_from_vok_and_from_python(self):
        script = """每 u 在 [%s]
    设 r = 取网页(u)
    打印(转JSON([r["码"], r["体"], r["头"]["Content-Type"], r["头"]["X-Made"]]))
终
"""
        py = "http://127.0.0.1:%d" % self.python.server_address[1]
        urls = [self.vok.url("/hello.txt"), self.vok.url("/page.vok"), self.vok.url("/missing.txt"),
                py + "/hello.txt"]
        status, out, err = run_script(script % ", ".join(json.dumps(u) for u in urls))
        self.assertEqual(status, 0, err)
        got = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(got[0][:2], [200, "你好\n"])
        self.assertTrue(got[0][2].startswith("text/plain"), got[0])
        self.assertEqual(got[1][0:2], [200, "来自脚本"])
        self.assertEqual(got[1][3], "vok")
        self.assertEqual(got[2][0], 404)
        self.assertEqual(got[3][:2], [200, "你好\n"])


if __name__ == "__main__":
    webtest.main()
