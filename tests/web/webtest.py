"""Shared pieces of the web integration tests: a `vok --serve` process on a
free loopback port over a temporary site, and raw HTTP over sockets.

Every test file starts its own server in setUpClass and registers its stop
as a class cleanup, so the process ends whatever the tests do.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

VOK = None  # the binary under test, taken from the command line


def take_binary_argument():
    """Removes the vok path from sys.argv (unittest owns the rest)."""
    global VOK
    if len(sys.argv) < 2:
        sys.exit("usage: %s path/to/vok [unittest options]" % sys.argv[0])
    VOK = os.path.abspath(sys.argv.pop(1))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_files(root, files):
    """files: {relative path: text or bytes}."""
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode("utf-8") if isinstance(content, str) else content)


def wait_for_port(port, process, seconds=10):
    """True once the port on 127.0.0.1 accepts connections; False when the
    process ends first or the time runs out."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.05)


class Server:
    """vok MODE PORT --根 ROOT [ARGS] (MODE is --serve unless given; VOK names
    another copy of the binary), with its standard error kept in a file;
    ready once its port accepts connections."""

    def __init__(self, root, env=None, mode="--serve", args=(), vok=None):
        self.root = root
        self.port = free_port()
        self.log_path = os.path.join(os.path.dirname(root), "server-%d.log" % self.port)
        environment = dict(os.environ)
        for name in ("VOK_WEB_RIZHI", "VOK_QIAO", "VOK_FCGI_ALLOWED"):
            environment.pop(name, None)
        environment.update(env or {})
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([vok or VOK, mode, str(self.port), "--根", root, *args],
                                        stdout=subprocess.DEVNULL, stderr=self.log, env=environment)
        if not wait_for_port(self.port, self.process):
            self.stop()
            raise RuntimeError("vok %s did not start: %s" % (mode, self.stderr()))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()

    def stop_checked(self):
        """Stops the process and fails when its log holds a sanitizer report."""
        self.stop()
        log = self.stderr()
        for mark in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
            if mark in log:
                raise AssertionError("vok reported a fault:\n" + log)

    def stderr(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def connect(self, timeout=10):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)


class Response:
    def __init__(self, status, reason, headers, body, raw_head):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in order
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def header_names(self):
        return [n for n, _ in self.headers]


class Reader:
    """Reads responses one after another from a connected socket."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.pending += chunk

    def read_response(self, head_request=False):
        while b"\r\n\r\n" not in self.pending:
            self._fill()
        raw_head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = raw_head.decode("utf-8", "replace").split("\r\n")
        _, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
        status = int(status)
        response = Response(status, reason, headers, b"", raw_head)
        length = int(response.header("Content-Length") or 0)
        if head_request or status in (100, 304):
            length = 0
        while len(self.pending) < length:
            self._fill()
        response.body, self.pending = self.pending[:length], self.pending[length:]
        return response

    def closed_by_server(self, timeout=3):
        """True when the server ends the connection without sending more."""
        self.sock.settimeout(timeout)
        try:
            return not self.pending and self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def exchange(server, data, head_request=False):
    """Sends raw bytes on a new connection and reads one response."""
    with server.connect() as s:
        s.sendall(data)
        return Reader(s).read_response(head_request)


def send_and_collect(server, data, timeout=5, shut=False):
    """Sends raw bytes on a new connection and reads until the server
    closes it (or resets it); everything read."""
    with server.connect(timeout=timeout) as s:
        try:
            s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        return got


def get(server, path, headers=(), method="GET", protocol="HTTP/1.1", body=b""):
    head = "%s %s %s\r\nHost: x\r\n" % (method, path, protocol)
    head += "".join("%s: %s\r\n" % h for h in headers)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return exchange(server, head.encode("utf-8") + b"\r\n" + body, head_request=(method == "HEAD"))


def curl(*args):
    """Runs curl quietly; returns (exit status, stdout bytes, stderr text)."""
    if shutil.which("curl") is None:
        raise unittest.SkipTest("curl is not installed")
    done = subprocess.run(["curl", "-s", "--max-time", "20", *args], capture_output=True)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


class FrontServerTestCase(unittest.TestCase):
    """Tests talking through a front web server (nginx, lighttpd) on
    self.port with curl."""

    def curl(self, *args):
        """curl -i: (head text, body bytes)."""
        status, out, err = curl("-i", *args)
        self.assertEqual(status, 0, err)
        head, _, body = out.partition(b"\r\n\r\n")
        return head.decode("latin-1"), body

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)


class ServerTestCase(unittest.TestCase):
    """A test class with one server over a site of SITE files for all tests."""

    SITE = {}
    ENV = {}

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="vok-web-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        cls.root = os.path.join(cls.workdir, "site")
        os.makedirs(cls.root)
        write_files(cls.root, cls.SITE)
        cls.server = Server(cls.root, {k: v.replace("$WORK", cls.workdir) for k, v in cls.ENV.items()})
        cls.addClassCleanup(cls.stop_server)

    @classmethod
    def stop_server(cls):
        cls.server.stop_checked()

    def assert_still_serving(self):
        """After any abuse the server answers an ordinary request."""
        self.assertIsNone(self.server.process.poll(), "the server process ended")
        r = get(self.server, "/alive.txt")
        self.assertEqual((r.status, r.body), (200, b"alive\n"))


def main():
    take_binary_argument()
    unittest.main(verbosity=2)


# Where standard output is the response channel (--cgi, --fcgi-stdio): a
# child and a script thread that print what looks like a header, a started
# process that does the same, and a read of standard input, which carries
# the records of the requests that follow on standard streams.
CHILD_OUTPUT_SITE = {
    "child.vok": ('执行("echo Set-Cookie: child=1")\n'
                  '设 t = 线程启动(请求()["脚本"] + ".thread")\n'
                  '线程等待(t)\n'
                  '设 p = 启动进程("echo Set-Cookie: started=1")\n'
                  '等待进程(p)\n'
                  '打印("input=[" + 读输入全部() + "]")\n'),
    "child.vok.thread": '打印("Set-Cookie: thread=1")\n',
}
# What child.vok answers when nothing escapes into the channel: the
# command's and the thread's lines in the body, in order; the started
# process writes to standard error.
CHILD_OUTPUT_BODY = b"Set-Cookie: child=1\nSet-Cookie: thread=1\ninput=[]\n"
