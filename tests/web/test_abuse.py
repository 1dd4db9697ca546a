"""Hostile and broken clients against vok --serve: paths that try to leave
the root, malformed and oversized heads, bad lengths, pipelining, clients
that stall. After every abuse an ordinary request must still be answered."""
import os
import socket
import time

import webtest
from webtest import get, send_and_collect

NOT_FOUND = "404 找不到这个文件\n".encode()


class HostileClients(webtest.ServerTestCase):
    SITE = {
        "alive.txt": "alive\n",
        "index.html": "home",
        "a/b.txt": "inner",
        "len.vok": '输出(长度(请求()["体"]))\n',
        "big.bin": b"x" * (4 * 1024 * 1024),
        "huge.bin": b"y" * (16 * 1024 * 1024),
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        webtest.write_files(cls.workdir, {"secret.txt": "SECRET", "site2/x.txt": "other root"})

    def tearDown(self):
        self.assert_still_serving()

    def test_paths_never_leave_the_root(self):
        paths = [
            "/../secret.txt",
            "/a/../../secret.txt",
            "/a/../b.txt",
            "/%2e%2e/secret.txt",
            "/%2E%2E%2Fsecret.txt",
            "/..%5csecret.txt",
            "/a\\..\\..\\secret.txt",
            "/../site2/x.txt",
            "/a/b.txt.",
            "/a/b.txt%20",
            "/a/b.txt::$DATA",
            "/c:/secret.txt",
            "/alive.txt%00",
            "/index.html%00.vok",
            "/" + "a/" * 600 + "b.txt",
        ]
        for path in paths:
            with self.subTest(path=path):
                r = get(self.server, path)
                self.assertEqual((r.status, r.body), (404, NOT_FOUND))
        # Doubled separators stay inside the root.
        self.assertEqual(get(self.server, "//a//b.txt").body, b"inner")
        self.assertEqual(get(self.server, "/a%2fb.txt").body, b"inner")

    def test_pipelined_requests_are_answered_in_order(self):
        with self.server.connect() as s:
            s.sendall(b"GET /a/b.txt HTTP/1.1\r\n\r\n"
                      b"POST /len.vok HTTP/1.1\r\nContent-Length: 4\r\n\r\nGET "
                      b"HEAD /alive.txt HTTP/1.1\r\n\r\n"
                      b"GET /alive.txt HTTP/1.1\r\n\r\n")
            reader = webtest.Reader(s)
            self.assertEqual(reader.read_response().body, b"inner")
            self.assertEqual(reader.read_response().body, b"4")
            self.assertEqual(reader.read_response(head_request=True).header("Content-Length"), "6")
            self.assertEqual(reader.read_response().body, b"alive\n")

    def test_malformed_heads_get_no_answer_and_do_no_harm(self):
        cases = [
            b"\r\n",
            b"GARBAGE\r\n\r\n",
            b"\x00\xff\xfe\x01binary\r\n\r\n",
            b"GET /alive.txt HTTP/1.1\r\nHost: x\r\n",  # the head never ends
            b"GET /alive.txt",  # not even a line
        ]
        for data in cases:
            with self.subTest(data=data):
                self.assertEqual(send_and_collect(self.server, data, shut=True), b"")

    def test_oversized_heads_are_refused(self):
        cases = [
            ("long request line", b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\n\r\n", b"HTTP/1.1 414 "),
            ("long header line", b"GET / HTTP/1.1\r\nX-Big: " + b"b" * 5000 + b"\r\n\r\n", b"HTTP/1.1 431 "),
            ("many headers", b"GET / HTTP/1.1\r\n" + b"X-H: 1\r\n" * 10000 + b"\r\n", b"HTTP/1.1 431 "),
        ]
        for name, data, start in cases:
            with self.subTest(name):
                answer = send_and_collect(self.server, data)
                # The server may reset before the client reads its refusal;
                # it must never answer the request itself.
                self.assertTrue(answer == b"" or answer.startswith(start), answer[:80])
                self.assertNotIn(b"200 OK", answer)
        # Up to the limits is fine: 100 header lines, each up to 4095 bytes.
        r = get(self.server, "/alive.txt", [("X-Fill", "f" * (4095 - 8))] * 10 + [("X-H", "1")] * 89)
        self.assertEqual(r.status, 200)
        answer = send_and_collect(self.server, b"GET / HTTP/1.1\r\n" + b"X-H: 1\r\n" * 101 + b"\r\n")
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 431 "), answer[:80])

    def test_bad_content_lengths_close_the_connection(self):
        cases = [
            ("negative", [b"Content-Length: -5"], b"HTTP/1.1 400 "),
            ("not a number", [b"Content-Length: abc"], b"HTTP/1.1 400 "),
            ("trailing junk", [b"Content-Length: 4x"], b"HTTP/1.1 400 "),
            ("two that disagree", [b"Content-Length: 4", b"Content-Length: 40"], b"HTTP/1.1 400 "),
            ("absurd", [b"Content-Length: 99999999999999999999999"], b"HTTP/1.1 413 "),
        ]
        for name, lines, start in cases:
            with self.subTest(name):
                data = b"POST /len.vok HTTP/1.1\r\n" + b"\r\n".join(lines) + b"\r\n\r\nbodyGET /alive.txt HTTP/1.1\r\n\r\n"
                answer = send_and_collect(self.server, data)
                self.assertTrue(answer.startswith(start), answer[:80])
                self.assertIn(b"Connection: close\r\n", answer)
                self.assertNotIn(b"alive", answer)  # nothing after the head is taken as a request
        same = b"POST /len.vok HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nbody"
        self.assertEqual(webtest.exchange(self.server, same).body, b"4")

    def test_short_body_is_answered_without_a_body(self):
        answer = send_and_collect(self.server, b"POST /len.vok HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly ten..",
                                  shut=True)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:80])
        self.assertIn(b"Connection: close\r\n", answer)
        self.assertTrue(answer.endswith(b"\r\n\r\n0"), answer[-40:])

    def test_a_client_that_stops_reading_blocks_nobody(self):
        stalled = []
        for _ in range(3):
            s = self.server.connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n" * 4)
            stalled.append(s)
        try:
            time.sleep(0.2)
            started = time.monotonic()
            self.assert_still_serving()
            self.assertLess(time.monotonic() - started, 2)
        finally:
            for s in stalled:
                s.close()

    def test_a_slow_reader_gets_every_byte_and_keeps_its_connection(self):
        # The answer outgrows the socket buffers of both ends while the
        # client reads nothing, so the rest is sent as it reads; the
        # pipelined request after it waits its turn.
        size = 16 * 1024 * 1024
        with self.server.connect(timeout=30) as s:
            s.sendall(b"GET /huge.bin HTTP/1.1\r\n\r\nGET /alive.txt HTTP/1.1\r\n\r\n")
            time.sleep(0.5)
            reader = webtest.Reader(s)
            while b"\r\n\r\n" not in reader.pending:
                reader._fill()
            head, _, rest = reader.pending.partition(b"\r\n\r\n")
            self.assertIn(b"Content-Length: %d\r\n" % size, head)
            received = len(rest)
            while received < size:
                chunk = s.recv(min(1 << 20, size - received))
                self.assertTrue(chunk, "the answer was cut at %d bytes" % received)
                self.assertEqual(chunk.strip(b"y"), b"")
                received += len(chunk)
            reader.pending = b""
            self.assertEqual(reader.read_response().body, b"alive\n")

    def test_many_idle_connections(self):
        idle = []
        try:
            for _ in range(500):
                idle.append(self.server.connect())
            started = time.monotonic()
            self.assert_still_serving()
            self.assertLess(time.monotonic() - started, 5)
            # Every one of them is still served when it finally speaks.
            for s in idle[::50]:
                s.sendall(b"GET /a/b.txt HTTP/1.1\r\n\r\n")
                self.assertEqual(webtest.Reader(s).read_response().body, b"inner")
        finally:
            for s in idle:
                s.close()


if __name__ == "__main__":
    webtest.main()
