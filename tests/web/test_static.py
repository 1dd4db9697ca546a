"""Static files through vok --serve: content types, HEAD, ranges,
If-Modified-Since, index files, 404 and the keep-alive rules."""
import os

import webtest
from webtest import curl, get

# 2001-09-09 01:46:40 UTC, a Sunday.
FIXED_MTIME = 1000000000
FIXED_DATE = "Sun, 09 Sep 2001 01:46:40 GMT"


class StaticFiles(webtest.ServerTestCase):
    SITE = {
        "alive.txt": "alive\n",
        "ten.txt": "0123456789",
        "page.HTML": "<p>x</p>",
        "app.js": "1;",
        "pic.png": b"\x89PNG",
        "data.json": "{}",
        "noext": "n",
        "archive.tar.gz": b"\x1f\x8b",
        "both/index.vok": '打印("from vok")\n',
        "both/index.html": "from html",
        "htmlonly/index.html": "only html",
        "empty/keep.txt": "",
        "Upper.VOK": '打印("upper ran")\n',
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.utime(os.path.join(cls.root, "ten.txt"), (FIXED_MTIME, FIXED_MTIME))

    def test_content_type_by_extension_and_head_matches_get(self):
        cases = [
            ("/ten.txt", "text/plain; charset=utf-8"),
            ("/page.HTML", "text/html; charset=utf-8"),
            ("/app.js", "application/javascript; charset=utf-8"),
            ("/pic.png", "image/png"),
            ("/data.json", "application/json; charset=utf-8"),
            ("/noext", "application/octet-stream"),
            ("/archive.tar.gz", "application/gzip"),
        ]
        for path, content_type in cases:
            with self.subTest(path=path):
                full = get(self.server, path)
                head = get(self.server, path, method="HEAD")
                self.assertEqual(full.status, 200)
                self.assertEqual(full.header("Content-Type"), content_type)
                self.assertEqual(full.header("Server"), "Vok/0.9.7")
                self.assertEqual(full.header("Accept-Ranges"), "bytes")
                self.assertEqual(int(full.header("Content-Length")), len(full.body))
                drop_date = lambda r: [h for h in r.headers if h[0] != "Date"]
                self.assertEqual(drop_date(head), drop_date(full))
        r = get(self.server, "/ten.txt")
        self.assertEqual((r.body, r.header("Last-Modified")), (b"0123456789", FIXED_DATE))

    def test_byte_ranges(self):
        # (Range header, status, Content-Range, body)
        cases = [
            ("bytes=0-", 206, "bytes 0-9/10", b"0123456789"),
            ("bytes=-3", 206, "bytes 7-9/10", b"789"),
            ("bytes=2-4", 206, "bytes 2-4/10", b"234"),
            ("bytes=8-100", 206, "bytes 8-9/10", b"89"),
            ("bytes=-50", 206, "bytes 0-9/10", b"0123456789"),
            ("BYTES=1-1", 206, "bytes 1-1/10", b"1"),
            ("bytes=5-2", 416, "bytes */10", b""),
            ("bytes=-0", 416, "bytes */10", b""),
            ("bytes=10-", 416, "bytes */10", b""),
            # Not one byte range: the whole file.
            ("bytes=0-1,4-5", 200, None, b"0123456789"),
            ("bytes=abc", 200, None, b"0123456789"),
            ("bytes=1-x", 200, None, b"0123456789"),
            ("bytes=x-5", 200, None, b"0123456789"),
            ("items=0-1", 200, None, b"0123456789"),
        ]
        for range_header, status, content_range, body in cases:
            with self.subTest(range=range_header):
                r = get(self.server, "/ten.txt", [("Range", range_header)])
                self.assertEqual((r.status, r.header("Content-Range"), r.body), (status, content_range, body))
                self.assertEqual(int(r.header("Content-Length")), len(body))
        head = get(self.server, "/ten.txt", [("Range", "bytes=-3")], method="HEAD")
        self.assertEqual((head.status, head.header("Content-Length")), (206, "3"))

    def test_if_modified_since(self):
        cases = [
            (FIXED_DATE, 304),
            ("Sun, 09 Sep 2001 01:46:39 GMT", 200),
            ("Mon, 10 Sep 2001 00:00:00 GMT", 304),
            ("sunday, 09-sep-01 01:46:40 GMT", 200),  # only the RFC 1123 form parses
            ("Sun Sep  9 01:46:40 2001", 200),
            ("garbage", 200),
        ]
        for since, status in cases:
            with self.subTest(since=since):
                r = get(self.server, "/ten.txt", [("If-Modified-Since", since)])
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, b"" if status == 304 else b"0123456789")
                self.assertEqual(r.header("Last-Modified"), FIXED_DATE)

    def test_index_files_and_not_found(self):
        cases = [
            ("/both/", 200, b"from vok\n"),
            ("/both", 200, b"from vok\n"),
            ("/htmlonly/", 200, b"only html"),
            ("/empty/", 404, "404 找不到对应的脚本\n".encode()),
            ("/missing.txt", 404, "404 找不到这个文件\n".encode()),
            ("/missing.vok", 404, "404 找不到对应的脚本\n".encode()),
            ("/Upper.VOK", 200, b"upper ran\n"),
        ]
        for path, status, body in cases:
            with self.subTest(path=path):
                r = get(self.server, path)
                self.assertEqual((r.status, r.body), (status, body))
        head = get(self.server, "/missing.txt", method="HEAD")
        self.assertEqual((head.status, head.header("Content-Length")), (404, "26"))

    def test_keep_alive_rules(self):
        # (protocol, Connection header or None, server keeps the connection)
        cases = [
            ("HTTP/1.1", None, True),
            ("HTTP/1.1", "Close", True),  # the test is case-sensitive
            ("HTTP/1.1", "close", False),
            ("HTTP/1.0", None, False),
            ("http/1.0", None, False),
            ("HTTP/1.0", "keep-alive", True),
            (None, None, True),  # no protocol: served as HTTP/1.1
        ]
        for protocol, connection, kept in cases:
            with self.subTest(protocol=protocol, connection=connection):
                line = "GET /ten.txt" + (" " + protocol if protocol else "") + "\r\n"
                if connection:
                    line += "Connection: %s\r\n" % connection
                with self.server.connect() as s:
                    s.sendall(line.encode() + b"\r\n")
                    reader = webtest.Reader(s)
                    r = reader.read_response()
                    self.assertEqual((r.status, r.body), (200, b"0123456789"))
                    self.assertEqual(r.header("Connection"), "keep-alive" if kept else "close")
                    if kept:
                        s.sendall(b"GET /alive.txt HTTP/1.1\r\n\r\n")
                        self.assertEqual(reader.read_response().body, b"alive\n")
                    else:
                        self.assertTrue(reader.closed_by_server())

    def test_curl_reuses_the_connection(self):
        status, out, err = curl("-v", self.server.url("/ten.txt"), self.server.url("/both/"),
                                self.server.url("/ten.txt"), "-H", "Range: bytes=-2")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"89from vok\n89")
        self.assertEqual(err.count("Re-using existing connection"), 2, err)


if __name__ == "__main__":
    webtest.main()
