"""The idle time-out of vok --serve: a connection that sends nothing for a
minute is closed with its console message, while a connection that keeps
talking stays open; and the head deadline: a head dribbled in too slowly
is answered 408 twenty seconds after its first byte. These tests wait out
the real times."""
import select
import time

import webtest
from webtest import Reader

IDLE_SECONDS = 60
HEAD_SECONDS = 20


class IdleConnections(webtest.ServerTestCase):
    SITE = {"alive.txt": "alive\n"}

    def test_a_silent_connection_is_closed_after_a_minute(self):
        silent = self.server.connect(timeout=IDLE_SECONDS + 30)
        busy = self.server.connect(timeout=10)
        busy_reader = Reader(busy)
        started = time.monotonic()
        # The busy connection asks for a page every 20 s, so it never idles
        # for the whole minute.
        while time.monotonic() - started < IDLE_SECONDS - 5:
            busy.sendall(b"GET /alive.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(busy_reader.read_response().body, b"alive\n")
            time.sleep(20)
        self.assertEqual(silent.recv(1), b"", "the silent connection ends without a byte")
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, IDLE_SECONDS - 1)
        self.assertLess(waited, IDLE_SECONDS + 20)
        self.assertIn("[vok] HTTP 连接空闲 60 秒，已断开", self.server.stderr())
        busy.sendall(b"GET /alive.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(busy_reader.read_response().body, b"alive\n")
        silent.close()
        busy.close()
        self.assert_still_serving()

    def test_a_head_dribbled_too_slowly_gets_408(self):
        with self.server.connect(timeout=10) as s:
            s.sendall(b"GET /alive.txt HTTP/1.1\r\nX-Slow: ")
            started = time.monotonic()
            # A byte every second: never silent for long, never finished.
            while not select.select([s], [], [], 1)[0]:
                self.assertLess(time.monotonic() - started, HEAD_SECONDS + 10, "no answer")
                s.sendall(b"s")
            waited = time.monotonic() - started
            answer = s.recv(4096)
            self.assertTrue(answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), answer[:80])
            self.assertIn(b"Connection: close\r\n", answer)
            self.assertGreaterEqual(waited, HEAD_SECONDS - 1)
        self.assert_still_serving()


if __name__ == "__main__":
    webtest.main()
