"""The clean stop of vok --serve and vok --fcgi: on SIGTERM or SIGINT the
listener closes at once, the request in flight is answered whole (with
its upload files removed), and the process exits 0 with its message."""
import os
import signal
import socket
import subprocess
import time

import webtest
from test_fastcgi import read_records, request_bytes, stdout_of
from webtest import Reader

STOPPED = "[vok] 服务已停止"

SLOW_PAGE = """睡眠(1500)
输出("slow done")
"""

SLOW_UPLOAD = """设 文件 = 上传文件("f")
睡眠(1500)
输出("got " + 文件.大小)
"""

BOUNDARY = "vokStopBoundary"
UPLOAD_BODY = ("--%s\r\nContent-Disposition: form-data; name=\"f\"; filename=\"up.bin\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--%s--\r\n" % (BOUNDARY, BOUNDARY)).encode()


class CleanStop(webtest.ServerTestCase):
    SITE = {"alive.txt": "alive\n", "slow.vok": SLOW_UPLOAD, "slow_page.vok": SLOW_PAGE}
    ENV = {"TEMP": "$WORK/uploads", "TMP": "$WORK/uploads", "TMPDIR": "$WORK/uploads"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.makedirs(os.path.join(cls.workdir, "uploads"), exist_ok=True)

    def start(self, mode="--serve"):
        server = webtest.Server(self.root, {"TEMP": os.path.join(self.workdir, "uploads"),
                                            "TMPDIR": os.path.join(self.workdir, "uploads")}, mode=mode)
        self.addCleanup(server.stop)
        return server

    def assert_stops_cleanly(self, server, within):
        started = time.monotonic()
        self.assertEqual(server.process.wait(timeout=within + 5), 0, server.stderr())
        self.assertLess(time.monotonic() - started, within)
        self.assertEqual(server.stderr().count(STOPPED), 1, server.stderr())
        for mark in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
            self.assertNotIn(mark, server.stderr())

    def test_sigterm_lets_the_request_in_flight_finish(self):
        server = self.start()
        idle = server.connect()  # an idle keep-alive connection does not hold the stop up
        with server.connect() as s:
            head = ("POST /slow.vok HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
                    "Content-Length: %d\r\n\r\n" % (BOUNDARY, len(UPLOAD_BODY))).encode()
            s.sendall(head + UPLOAD_BODY)
            uploads = os.path.join(self.workdir, "uploads")
            deadline = time.monotonic() + 5
            while not os.listdir(uploads) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(os.listdir(uploads), "the upload never reached a temporary file")
            server.process.send_signal(signal.SIGTERM)
            time.sleep(0.2)
            # The listener is gone at once.
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", server.port), timeout=2).close()
            r = Reader(s).read_response()
            self.assertEqual((r.status, r.body, r.header("Connection")), (200, b"got 4", "close"))
        self.assertEqual(idle.recv(1), b"")
        idle.close()
        self.assert_stops_cleanly(server, within=5)
        self.assertEqual(os.listdir(uploads), [])

    def test_sigint_stops_an_idle_server_at_once(self):
        server = self.start()
        self.assertEqual(webtest.get(server, "/alive.txt").body, b"alive\n")
        server.process.send_signal(signal.SIGINT)
        self.assert_stops_cleanly(server, within=2)

    def test_fcgi_stops_on_sigterm(self):
        server = self.start("--fcgi")
        server.process.send_signal(signal.SIGTERM)
        self.assert_stops_cleanly(server, within=2)

    def test_fcgi_lets_the_request_in_flight_finish(self):
        server = self.start("--fcgi")
        script = os.path.join(self.root, "slow_page.vok")
        with server.connect() as s:
            s.sendall(request_bytes({"SCRIPT_FILENAME": script, "REQUEST_METHOD": "GET"}))
            time.sleep(0.3)
            server.process.send_signal(signal.SIGTERM)
            time.sleep(0.2)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", server.port), timeout=2).close()
            self.assertIn(b"slow done", stdout_of(read_records(s)))
        self.assert_stops_cleanly(server, within=5)


if __name__ == "__main__":
    webtest.main()
