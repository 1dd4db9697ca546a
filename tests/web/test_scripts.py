"""Script requests through vok --serve: what the script sees of the request,
how its status, headers and output come back, uploads, the access log and
the console messages."""
import os
import subprocess
import time

import webtest
from webtest import curl, get

ECHO = """设 请 = 请求()
输出(请["方法"] + "|" + 请["路径"] + "|" + 请["查询"] + "|" + 请["体"] + "|")
设 名 = 请["参数"]["name"]
若 名 != 空
    输出(名)
终若
"""

HEADERS = """响应码(201)
响应头("X-A", "1")
响应头("X-Long", 重复("a", 600))
响应头("Content-Length", "5")
试
    响应头("X-List", ["v\\r\\nInjected: 1"])
捕 错误
终试
打印("made")
"""

UPLOAD = """设 文件 = 上传文件("f")
若 文件 == 空
    打印("none")
否则
    打印(文件.名, 文件.大小, 长度(读文件(文件.临时路径)))
终若
若 请求()["参数"]["fail"] == "1"
    抛 "上传后失败"
终若
"""


class ScriptRequests(webtest.ServerTestCase):
    SITE = {
        "alive.txt": "alive\n",
        "echo.vok": ECHO,
        "headers.vok": HEADERS,
        "plain.vok": '响应头("content-type", "text/plain")\n输出("p")\n',
        "fails.vok": '响应头("X-Before", "kept")\n打印("partial")\n抛 "坏了"\n',
        "upload.vok": UPLOAD,
    }
    ENV = {"TEMP": "$WORK/uploads", "TMP": "$WORK/uploads", "TMPDIR": "$WORK/uploads"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.uploads = os.path.join(cls.workdir, "uploads")
        os.makedirs(cls.uploads)
        cls.marker = os.path.join(cls.workdir, "head-ran")
        webtest.write_files(cls.root, {"mark.vok": '写文件("%s", "1")\n打印("body text")\n' % cls.marker})

    def test_request_reaches_the_script(self):
        cases = [
            (("GET", "/echo.vok?name=%E5%B0%8F+a&x=1", b""), "GET|/echo.vok|name=%E5%B0%8F+a&x=1||小 a"),
            (("GET", "/ech%6F.vok", b""), "GET|/echo.vok|||"),
            (("POST", "/echo.vok?q", b"raw\x00body"), "POST|/echo.vok|q|raw\x00body|"),
            (("DELETE", "/echo.vok", b""), "DELETE|/echo.vok|||"),
        ]
        for (method, path, body), expected in cases:
            with self.subTest(method=method, path=path):
                r = get(self.server, path, method=method, body=body)
                self.assertEqual((r.status, r.body.decode()), (200, expected))
        status, out, err = curl("-d", "name=%E7%94%B2", self.server.url("/echo.vok"))
        self.assertEqual((status, out.decode()), (0, "POST|/echo.vok||name=%E7%94%B2|甲"), err)

    def test_status_and_headers_of_the_script(self):
        r = get(self.server, "/headers.vok")
        self.assertEqual((r.status, r.reason, r.body), (201, "Created", b"made\n"))
        names = r.header_names()
        self.assertEqual(names[:3], ["Content-Type", "X-A", "X-Long"])
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(r.header("X-Long"), "a" * 600)  # a long line keeps its CR LF
        self.assertEqual(names.count("Content-Length"), 1)
        self.assertEqual(r.header("Content-Length"), "5")  # the body's own length ("made\n")
        self.assertNotIn("Injected", names)  # no header line of the script's making
        self.assertEqual(names[-4:], ["Content-Length", "Date", "Server", "Connection"])

        plain = get(self.server, "/plain.vok")
        self.assertEqual([n.lower() for n in plain.header_names()].count("content-type"), 1)
        self.assertEqual((plain.header("Content-Type"), plain.body), ("text/plain", b"p"))

        failed = get(self.server, "/fails.vok")
        self.assertEqual(failed.status, 500)
        self.assertEqual(failed.header("X-Before"), "kept")
        self.assertTrue(failed.body.startswith("500 脚本执行失败\n\n".encode()), failed.body)
        self.assertNotIn(b"partial", failed.body)

    def test_head_runs_the_script_and_sends_its_head_only(self):
        with self.server.connect() as s:
            s.sendall(b"HEAD /mark.vok HTTP/1.1\r\n\r\nGET /alive.txt HTTP/1.1\r\n\r\n")
            reader = webtest.Reader(s)
            head = reader.read_response(head_request=True)
            self.assertEqual((head.status, head.header("Content-Length")), (200, "10"))
            # The next bytes are the next response: no body followed the head.
            self.assertEqual(reader.read_response().body, b"alive\n")
        self.assertTrue(os.path.exists(self.marker))

    def test_uploads_leave_no_temporary_files(self):
        source = os.path.join(self.workdir, "up.bin")
        with open(source, "wb") as f:
            f.write(b"line one\r\nline two\n")
        cases = [("", 200, b"up.bin 19 19\n"), ("?fail=1", 500, None)]
        for query, status, body in cases:
            with self.subTest(query=query):
                code, out, err = curl("-w", "\n%{http_code}", "-F", "f=@" + source,
                                      "-F", "other=x", self.server.url("/upload.vok" + query))
                self.assertEqual(code, 0, err)
                out, _, got_status = out.rpartition(b"\n")
                self.assertEqual(int(got_status), status)
                if body is not None:
                    self.assertEqual(out, body)
                self.assertEqual(os.listdir(self.uploads), [])

    def test_expect_100_continue(self):
        with self.server.connect() as s:
            s.sendall(b"POST /echo.vok HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
            reader = webtest.Reader(s)
            interim = reader.read_response()
            self.assertEqual((interim.status, interim.raw_head), (100, b"HTTP/1.1 100 Continue"))
            s.sendall(b"hello")
            self.assertEqual(reader.read_response().body, b"POST|/echo.vok||hello|")

    def test_body_over_8_mib_is_refused_and_the_connection_closes(self):
        with self.server.connect() as s:
            s.sendall(b"POST /echo.vok HTTP/1.1\r\nContent-Length: 9000000\r\n\r\nsome")
            reader = webtest.Reader(s)
            r = reader.read_response()
            self.assertEqual((r.status, r.body, r.header("Connection")), (413, b"413 Payload Too Large\n", "close"))
            self.assertTrue(reader.closed_by_server())
        self.assert_still_serving()


class LogAndMessages(webtest.ServerTestCase):
    SITE = {
        "alive.txt": "alive\n",
        "s.vok": '打印("s")\n',
        "page.html": "<html><HEAD lang=x><title>t</title></head></html>",
    }
    ENV = {"VOK_WEB_RIZHI": "1", "VOK_QIAO": "1"}

    def test_access_log_lines(self):
        get(self.server, "/s.vok?x=1")
        get(self.server, "/alive.txt", [("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT")])
        get(self.server, "/nope.txt")
        get(self.server, "/../alive.txt")
        root = self.root
        expected = [
            "Vok语言 0.9.7 HTTP 服务已启动：http://127.0.0.1:%d/  根目录 %s\n" % (self.server.port, root),
            "[访问] GET /s.vok?x=1\n",
            "[脚本] GET /s.vok -> 200 (",
            "[访问] GET /alive.txt\n",
            "[静态] %s/alive.txt -> 200/304 (" % root,
            "[静态] %s/nope.txt -> 404 (" % root,
            "[访问] GET /../alive.txt\n",
            "\n[静态]  -> 404 (",
        ]
        # A line may follow its response by a moment.
        deadline = time.monotonic() + 5
        while not all(text in self.server.stderr() for text in expected) and time.monotonic() < deadline:
            time.sleep(0.05)
        log = self.server.stderr()
        for text in expected:
            self.assertIn(text, log)

    def test_bridge_goes_into_static_html(self):
        r = get(self.server, "/page.html")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.body.startswith(b"<html><HEAD lang=x><script>\n"), r.body[:80])
        self.assertIsNone(r.header("Accept-Ranges"))
        self.assertEqual(int(r.header("Content-Length")), len(r.body))

    def test_port_in_use(self):
        done = subprocess.run([webtest.VOK, "--serve", str(self.server.port), "--根", self.root],
                              capture_output=True, timeout=10)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.decode(), "绑定端口 %d 失败（被占用？）\n" % self.server.port)


if __name__ == "__main__":
    webtest.main()
