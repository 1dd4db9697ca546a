"""vok --serve under load and under attack at once: thousands of idle
keep-alive connections, clients that dribble their heads and bodies a byte
at a time, and wrk asking for a dynamic page all the while. Normal requests
must keep being answered without errors and the server must stay small;
the slow clients are cut off by their deadlines, and connections past
VOK_WEB_MAX_CONN get 503. Throughput figures are printed, not asserted.

Under the sanitizers (VOK_TEST_SANITIZED set) the crowd is smaller and the
memory bound is not checked."""
import os
import re
import resource
import shutil
import socket
import subprocess
import threading
import time
import unittest

import webtest
from webtest import Reader

SANITIZED = bool(os.environ.get("VOK_TEST_SANITIZED"))
IDLE, SLOW_HEADS, SLOW_BODIES = (200, 20, 5) if SANITIZED else (2000, 200, 50)
WRK_SECONDS = 1 if SANITIZED else 3
WRK_CONNECTIONS = 16 if SANITIZED else 64
RSS_LIMIT_MB = 256
# How long after its first byte a head may take, plus the deadline check's slack.
HEAD_DEADLINE = 20
HELLO = '设 名 = 请求()["参数"]["name"]\n打印("<p>你好，" + 名 + "！</p>")\n'


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) / 1024


def run_wrk(url, seconds, connections):
    """(requests/s, errors, output) of a wrk run."""
    done = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, url],
                          capture_output=True, text=True, timeout=seconds + 60)
    out = done.stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(n) for n in m.groups())
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if m:
        errors += int(m.group(1))
    return rps, errors, out


class Dribbler(threading.Thread):
    """Sends one byte to every slow client per tick until stopped; notes
    which clients the server has closed."""

    def __init__(self, clients):
        super().__init__(daemon=True)
        self.clients = clients  # [(socket, bytes still to send)]
        self.closed = set()
        self.halt = threading.Event()

    def run(self):
        while not self.halt.wait(0.1):
            for i, (s, rest) in enumerate(self.clients):
                if i in self.closed or not rest:
                    continue
                try:
                    s.send(rest[:1])
                    self.clients[i] = (s, rest[1:])
                except OSError:
                    self.closed.add(i)


@unittest.skipIf(shutil.which("wrk") is None, "wrk is not installed")
class Load(webtest.ServerTestCase):
    SITE = {"alive.txt": "alive\n", "hello.vok": HELLO}

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        if hard < IDLE + SLOW_HEADS + SLOW_BODIES + 200:
            raise unittest.SkipTest("descriptor limit %d too small" % hard)
        super().setUpClass()

    def test_a_crowd_of_idle_and_slow_clients_does_not_stop_normal_requests(self):
        url = self.server.url("/hello.vok?name=x")
        calm_rps, calm_errors, _ = run_wrk(url, WRK_SECONDS, WRK_CONNECTIONS)
        crowd = []
        try:
            for _ in range(IDLE):
                crowd.append(self.server.connect())
            slow = []
            for i in range(SLOW_HEADS + SLOW_BODIES):
                s = self.server.connect()
                crowd.append(s)
                if i < SLOW_HEADS:
                    slow.append((s, b"GET /alive.txt HTTP/1.1\r\nX-Slow: " + b"s" * 10000 + b"\r\n\r\n"))
                else:
                    s.sendall(b"POST /hello.vok HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n")
                    slow.append((s, b"b" * 1000000))
            dribbler = Dribbler(slow)
            dribbler.start()
            started = time.monotonic()
            loaded_rps, loaded_errors, out = run_wrk(url, WRK_SECONDS, WRK_CONNECTIONS)
            rss = rss_mb(self.server.process.pid)
            print("\nunloaded %.0f req/s, under the crowd %.0f req/s (%.0f%%), RSS %.1f MB, %d errors"
                  % (calm_rps, loaded_rps, 100 * loaded_rps / max(calm_rps, 1), rss, loaded_errors))
            self.assertEqual(calm_errors, 0)
            self.assertEqual(loaded_errors, 0, out)
            if not SANITIZED:
                self.assertLess(rss, RSS_LIMIT_MB)
            self.assertIsNone(self.server.process.poll())
            # The idle connections are still served when they speak.
            for s in crowd[:IDLE:IDLE // 10]:
                s.sendall(b"GET /alive.txt HTTP/1.1\r\n\r\n")
                self.assertEqual(Reader(s).read_response().body, b"alive\n")
            if not SANITIZED:
                # The heads still dribbling are cut off by their deadline.
                while time.monotonic() - started < HEAD_DEADLINE + 2:
                    time.sleep(0.5)
                heads_cut = sum(1 for i in range(SLOW_HEADS) if i in dribbler.closed)
                print("slow heads cut off after %d s: %d of %d" % (HEAD_DEADLINE + 2, heads_cut, SLOW_HEADS))
                self.assertEqual(heads_cut, SLOW_HEADS)
            dribbler.halt.set()
            dribbler.join()
        finally:
            for s in crowd:
                s.close()
        self.assert_still_serving()


class ConnectionLimit(webtest.ServerTestCase):
    SITE = {"alive.txt": "alive\n"}
    ENV = {"VOK_WEB_MAX_CONN": "8"}

    def test_connections_past_the_limit_get_503(self):
        time.sleep(0.5)  # the probes of the start-up check are gone
        held = [self.server.connect() for _ in range(8)]
        try:
            for s in held:
                s.sendall(b"GET /alive.txt HTTP/1.1\r\n\r\n")
                self.assertEqual(Reader(s).read_response().status, 200)
            with self.server.connect() as extra:
                reader = Reader(extra)
                r = reader.read_response()
                self.assertEqual((r.status, r.header("Connection")), (503, "close"))
                self.assertTrue(reader.closed_by_server())
        finally:
            held.pop().close()
        time.sleep(0.3)
        try:
            self.assertEqual(webtest.get(self.server, "/alive.txt").status, 200)
        finally:
            for s in held:
                s.close()


if __name__ == "__main__":
    webtest.main()
