"""Requests built to desynchronise vok --serve from a proxy in front of it
or from itself: framing headers in disguise, bare line feeds, bodies in
transfer codings, bodiless statuses that carry a body anyway, control bytes
for the access log and symbolic links out of the root. Each hostile request
is followed on the same connection by an innocent one: when the server
refuses, nothing after the refused head may be answered; when it accepts,
the next answer must be exactly the innocent one's."""
import os
import re

import webtest
from webtest import Reader, send_and_collect

NEXT = b"GET /alive.txt HTTP/1.1\r\nHost: x\r\n\r\n"

# The script echoes the length of the body it got and a header a proxy
# would set, so a smuggled body or a spoofed header shows in its answer.
LEN = """设 用户 = 请求()["头"]["x-forwarded-user"]
若 用户 == 空
    用户 = ""
终若
输出(长度(请求()["体"]) + "|" + 用户)
"""
# A script that answers a bodiless status and prints what it was sent:
# a whole forged response, if the server let it through.
ECHO_STATUS = '响应码(转数(请求()["参数"]["s"]))\n输出(请求()["体"])\n'
FORGED = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged"


def post(body_headers, body=b"", path="/len.vok"):
    return b"POST " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n" + body_headers + b"\r\n" + body


class HostileRequests(webtest.ServerTestCase):
    SITE = {"alive.txt": "alive\n", "len.vok": LEN, "status.vok": ECHO_STATUS, "a/b.txt": "inner"}
    ENV = {"VOK_WEB_RIZHI": "1"}

    def tearDown(self):
        self.assert_still_serving()

    def test_refused_requests_close_and_nothing_after_them_is_answered(self):
        # (case, raw request (NEXT follows it in the same send), status)
        cases = [
            ("Content_Length", post(b"Content_Length: 5\r\n", b"hello"), 400),
            ("content_length any case", post(b"content_LENGTH: 5\r\n", b"hello"), 400),
            ("Transfer_Encoding", post(b"Transfer_Encoding: chunked\r\n", b"5\r\nhello\r\n0\r\n\r\n"), 400),
            ("blank before the colon", post(b"Content-Length : 5\r\n", b"hello"), 400),
            ("tab before the colon", post(b"Transfer-Encoding\t: chunked\r\n", b"0\r\n\r\n"), 400),
            ("bare LF in the head", b"POST /len.vok HTTP/1.1\nContent-Length: 5\n\nhello", 400),
            ("one bare LF among CRLF", b"GET /alive.txt HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n", 400),
            ("CR inside a value", b"GET /alive.txt HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n", 400),
            ("folded line", b"GET /alive.txt HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n", 400),
            ("line without colon", b"GET /alive.txt HTTP/1.1\r\nno colon here\r\n\r\n", 400),
            ("length and chunked", post(b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"), 400),
            ("chunked and length", post(b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n"), 400),
            ("two lengths", post(b"Content-Length: 5\r\nContent-Length: 6\r\n", b"hello!"), 400),
            ("signed length", post(b"Content-Length: +5\r\n", b"hello"), 400),
            ("length list", post(b"Content-Length: 5, 5\r\n", b"hello"), 400),
            ("hex length", post(b"Content-Length: 0x5\r\n", b"hello"), 400),
            ("chunked on HTTP/1.0", b"POST /len.vok HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("unknown coding", post(b"Transfer-Encoding: gzip\r\n", b"0\r\n\r\n"), 501),
            ("chunked twice", post(b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n"), 501),
            ("coding split over two lines",
             post(b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"), 501),
            ("chunk size not hex", post(b"Transfer-Encoding: chunked\r\n", b"zz\r\nhello\r\n0\r\n\r\n"), 400),
            ("chunk size with blank", post(b"Transfer-Encoding: chunked\r\n", b"5 \r\nhello\r\n0\r\n\r\n"), 400),
            ("signed chunk size", post(b"Transfer-Encoding: chunked\r\n", b"+5\r\nhello\r\n0\r\n\r\n"), 400),
            ("chunk size bare LF", post(b"Transfer-Encoding: chunked\r\n", b"5\nhello\r\n0\r\n\r\n"), 400),
            ("chunk longer than said", post(b"Transfer-Encoding: chunked\r\n", b"3\r\nhello\r\n0\r\n\r\n"), 400),
            ("trailer without colon", post(b"Transfer-Encoding: chunked\r\n", b"0\r\nbad trailer\r\n\r\n"), 400),
            ("chunk over 8 MiB", post(b"Transfer-Encoding: chunked\r\n", b"800001\r\nhello\r\n"), 413),
            ("chunk size overflow",
             post(b"Transfer-Encoding: chunked\r\n", b"ffffffffffffffffffffffff\r\nhello\r\n"), 413),
            ("length over 8 MiB", post(b"Content-Length: 8388609\r\n", b"hello"), 413),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                answer = send_and_collect(self.server, data + NEXT)
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:100])
                self.assertIn(b"Connection: close\r\n", answer)
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)  # nothing after the refused head

    def test_many_small_chunks_over_8_mib_in_all_are_refused(self):
        chunk = b"100000\r\n" + b"c" * 0x100000 + b"\r\n"
        answer = send_and_collect(self.server, post(b"Transfer-Encoding: chunked\r\n", chunk * 9 + b"0\r\n\r\n"))
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:100])

    def test_chunked_bodies_are_decoded_and_the_connection_goes_on(self):
        bodies = [
            (b"4\r\nbody\r\n3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n", b"7|"),
            (b"0\r\n\r\n", b"0|"),
            (b"A\r\n0123456789\r\n00000001\r\nz\r\n0\r\n\r\n", b"11|"),
        ]
        for body, expected in bodies:
            with self.subTest(body=body), self.server.connect() as s:
                # Sent in two pieces that split a chunk-size line.
                data = post(b"Transfer-Encoding: chunked\r\n", body) + NEXT
                s.sendall(data[:len(data) - len(NEXT) - len(body) + 1])
                s.sendall(data[len(data) - len(NEXT) - len(body) + 1:])
                reader = Reader(s)
                r = reader.read_response()
                self.assertEqual((r.status, r.body, r.header("Connection")), (200, expected, "keep-alive"))
                self.assertEqual(reader.read_response().body, b"alive\n")

    def test_underscore_headers_never_fill_a_dash_header_variable(self):
        for order in ([b"X_Forwarded_User: admin", b"X-Forwarded-User: bob"],
                      [b"X-Forwarded-User: bob", b"X_Forwarded_User: admin"]):
            with self.subTest(order=order):
                r = webtest.exchange(self.server, b"GET /len.vok HTTP/1.1\r\n" + b"\r\n".join(order) + b"\r\n\r\n")
                self.assertEqual((r.status, r.body), (200, b"0|bob"))
        r = webtest.exchange(self.server, b"GET /len.vok HTTP/1.1\r\nX_Forwarded_User: admin\r\n\r\n")
        self.assertEqual((r.status, r.body), (200, b"0|"))

    def test_bodiless_statuses_send_no_body_whatever_the_script_printed(self):
        for status in (204, 304):
            with self.subTest(status=status), self.server.connect() as s:
                request = post(b"Content-Length: %d\r\n" % len(FORGED), FORGED, "/status.vok?s=%d" % status)
                s.sendall(request + NEXT)
                reader = Reader(s)
                r = reader.read_response()
                self.assertEqual(r.status, status)
                self.assertIsNone(r.header("Content-Length"))
                # The very next bytes are the answer to the next request.
                nxt = reader.read_response()
                self.assertEqual((nxt.status, nxt.body), (200, b"alive\n"))
                self.assertNotIn(b"forged", reader.pending)
        # An informational status is no final answer: nothing follows it.
        answer = send_and_collect(self.server, post(b"Content-Length: %d\r\n" % len(FORGED), FORGED,
                                                    "/status.vok?s=101") + NEXT)
        self.assertTrue(answer.startswith(b"HTTP/1.1 101 "), answer[:80])
        self.assertNotIn(b"forged", answer)
        self.assertNotIn(b"alive", answer)

    def test_the_access_log_escapes_control_bytes(self):
        send_and_collect(self.server, b"GET /x\x1b[31m\x07\\y HTTP/1.1\r\nConnection: close\r\n\r\n")
        send_and_collect(self.server, b"GET /%0d%0a[\xe8\xae\xbf\xe9\x97\xae]%20forged HTTP/1.1\r\nConnection: close\r\n\r\n")
        log = self.server.stderr()
        self.assertIn("[访问] GET /x\\x1B[31m\\x07\\x5Cy\n", log)
        self.assertNotIn("\x1b", log)
        self.assertIsNone(re.search(r"^\[访问\] forged", log, re.M))
        self.assertRegex(log, r"\[静态\] \S*/\\x0D\\x0A\[访问\] forged -> 404")


class SymbolicLinks(webtest.ServerTestCase):
    SITE = {"alive.txt": "alive\n", "a/b.txt": "inner"}
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        webtest.write_files(cls.workdir, {"secret.txt": "SECRET", "outside/x.txt": "outside",
                                          "outside/run.vok": '输出("ran outside")\n'})
        links = {
            "out.txt": os.path.join(cls.workdir, "secret.txt"),
            "rel.txt": "../secret.txt",
            "outdir": os.path.join(cls.workdir, "outside"),
            "in.txt": "a/b.txt",
            "indir": "a",
        }
        for name, target in links.items():
            os.symlink(target, os.path.join(cls.root, name))
        cls.following = webtest.Server(cls.root, args=("--跟随链接",))
        cls.addClassCleanup(cls.following.stop_checked)

    def test_links_out_of_the_root_are_not_served(self):
        not_found = "404 找不到这个文件\n".encode()
        for path in ("/out.txt", "/rel.txt", "/outdir/x.txt", "/outdir/run.vok"):
            with self.subTest(path=path):
                r = webtest.get(self.server, path)
                self.assertEqual((r.status, r.body), (404, not_found))
        for path, body in (("/in.txt", b"inner"), ("/indir/b.txt", b"inner")):
            with self.subTest(path=path):
                self.assertEqual(webtest.get(self.server, path).body, body)

    def test_follow_links_serves_them(self):
        for path, body in (("/out.txt", b"SECRET"), ("/rel.txt", b"SECRET"), ("/outdir/x.txt", b"outside"),
                           ("/outdir/run.vok", b"ran outside"), ("/in.txt", b"inner")):
            with self.subTest(path=path):
                r = webtest.get(self.following, path)
                self.assertEqual((r.status, r.body), (200, body))


if __name__ == "__main__":
    webtest.main()
