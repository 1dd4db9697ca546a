"""The example site in a real browser: headless Chromium renders the index
page served by vok --serve, submits the form page with a POST, and keeps a
guest book in the embedded database.

The form is filled in and submitted through Chromium's remote debugging
protocol, spoken over a WebSocket with a small client written here on the
standard library. Chromium runs in its own process group with a fresh
profile in a temporary directory; the whole group is killed at the end.
When Chromium is missing or cannot start the test fails: it never passes
without a browser having rendered the pages.
"""
import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.request

import webtest

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "site")
BROWSER_NAMES = ("chromium", "chromium-browser")
START_SECONDS = 20  # for Chromium to open its debugging port
STEP_SECONDS = 10   # for one page load or one protocol answer


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def find_browser():
    for name in BROWSER_NAMES:
        path = shutil.which(name)
        if path:
            return path
    raise AssertionError("Chromium is not installed (looked for %s); install it with "
                         "sh scripts/install-deps.sh" % ", ".join(BROWSER_NAMES))


class Browser:
    """One headless Chromium process group with its own profile directory."""

    def __init__(self, workdir, *extra):
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
        self.log_path = os.path.join(workdir, "chromium-%s.log" % os.path.basename(self.profile))
        environment = dict(os.environ)
        # Keeps caches and settings out of the user's home directory.
        environment["XDG_CONFIG_HOME"] = self.profile
        environment["XDG_CACHE_HOME"] = self.profile
        command = [find_browser(), "--headless", "--no-sandbox", "--disable-gpu",
                   "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
                   "--disable-extensions", "--disable-background-networking",
                   "--user-data-dir=" + self.profile, *extra]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=log,
                                            env=environment, start_new_session=True)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-3000:]

    def stop(self):
        """Ends the whole process group: Chromium leaves helpers behind otherwise."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.process.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.process.wait(timeout=3)
                # The main process is gone; helpers may still be alive.
                os.killpg(self.process.pid, signal.SIGKILL)
            except subprocess.TimeoutExpired:
                continue
            except ProcessLookupError:
                pass
            break
        if self.process.poll() is None:
            self.process.wait()
        self.process.stdout.close()


class WebSocket:
    """A minimal client: the opening handshake, masked text frames out,
    text frames (possibly fragmented) in. Enough for the debugging protocol."""

    def __init__(self, host, port, path):
        self.sock = socket.create_connection((host, port), timeout=STEP_SECONDS)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (path, host, port, key)).encode())
        self.pending = b""
        while b"\r\n\r\n" not in self.pending:
            self._fill()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        status_line = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status_line + b" ":
            raise AssertionError("WebSocket handshake refused: %r" % head)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("the browser closed the debugging connection")
        self.pending += chunk

    def _take(self, n):
        while len(self.pending) < n:
            self._fill()
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def _send_frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send_text(self, text):
        self._send_frame(0x1, text.encode("utf-8"))

    def receive_text(self):
        message = b""
        while True:
            first, second = self._take(2)
            opcode, final = first & 0x0F, first & 0x80
            n = second & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            mask = self._take(4) if second & 0x80 else None
            payload = self._take(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x8:
                raise EOFError("the browser sent a close frame")
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode in (0x1, 0x0):
                message += payload
                if final:
                    return message.decode("utf-8")

    def close(self):
        self.sock.close()


class DevTools:
    """Commands and events of one page target."""

    def __init__(self, socket_url):
        rest = socket_url.split("://", 1)[1]
        address, path = rest.split("/", 1)
        host, port = address.rsplit(":", 1)
        self.ws = WebSocket(host, int(port), "/" + path)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send_text(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.receive_text())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError("%s failed: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def wait_for(self, method):
        """The next event called method (events seen earlier are consumed first)."""
        deadline = time.monotonic() + STEP_SECONDS
        while True:
            for i, event in enumerate(self.events):
                if event["method"] == method:
                    return self.events.pop(i)
            if time.monotonic() > deadline:
                raise AssertionError("no %s within %d s" % (method, STEP_SECONDS))
            message = json.loads(self.ws.receive_text())
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError("page script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def close(self):
        self.ws.close()


class BrowserTest(webtest.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        find_browser()  # fails at once, with the reason, when there is no browser
        cls.workdir = tempfile.mkdtemp(prefix="vok-browser-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        root = os.path.join(cls.workdir, "site")
        shutil.copytree(SITE, root)
        # The guest book keeps its database beside the program: a copy of
        # the binary keeps it in the test's own directory.
        binary = os.path.join(cls.workdir, "bin", "vok")
        os.makedirs(os.path.dirname(binary))
        shutil.copy2(webtest.VOK, binary)
        cls.server = webtest.Server(root, vok=binary)
        cls.addClassCleanup(cls.stop_server)  # also fails on a sanitizer report

    def start_browser(self, *extra):
        browser = Browser(self.workdir, *extra)
        self.addCleanup(browser.stop)
        return browser

    def test_index_page_renders(self):
        browser = self.start_browser("--dump-dom", self.server.url("/"))
        try:
            dom, _ = browser.process.communicate(timeout=START_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("Chromium did not print the page within %d s:\n%s"
                      % (START_SECONDS, browser.log()))
        dom = dom.decode("utf-8", "replace")
        self.assertIn("<h1>Vok 示例站点</h1>", dom, "Chromium printed no page:\n" + browser.log())
        self.assertIn("<title>Vok 示例站点</title>", dom)
        self.assertIn("请求方法 GET，路径 /。", dom)
        # Every link of the list survived parsing as an element.
        for href in ("/form.vok", "/upload.vok", "/api.vok?n=5", "/static/about.html"):
            self.assertIn('<a href="%s">' % href, dom)

    def open_page(self):
        """A headless Chromium with remote debugging; returns DevTools of its page."""
        browser = self.start_browser("--remote-debugging-port=0", "about:blank")
        port_file = os.path.join(browser.profile, "DevToolsActivePort")
        deadline = time.monotonic() + START_SECONDS
        # The file names the port on its first line once Chromium listens.
        while "\n" not in read_text(port_file):
            if browser.process.poll() is not None or time.monotonic() > deadline:
                self.fail("Chromium did not open its debugging port:\n" + browser.log())
            time.sleep(0.05)
        port = int(read_text(port_file).split("\n")[0])
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port,
                                    timeout=STEP_SECONDS) as answer:
            targets = json.load(answer)
        pages = [t for t in targets if t.get("type") == "page"]
        self.assertTrue(pages, "Chromium has no page target: %r" % targets)
        tools = DevTools(pages[0]["webSocketDebuggerUrl"])
        self.addCleanup(tools.close)
        tools.call("Page.enable")
        tools.call("Network.enable")
        return tools

    def navigate(self, tools, url):
        tools.call("Page.navigate", url=url)
        tools.wait_for("Page.loadEventFired")

    def submit_form(self, tools, fields, page="/form.vok"):
        """Fills the form of the page (a missing value removes the field) and clicks its button."""
        self.navigate(tools, self.server.url(page))
        script = ["var f = document.querySelector('form');"]
        for name, value in fields.items():
            element = "f.querySelector('[name=%s]')" % name
            if value is None:
                script.append("%s.remove();" % element)
            else:
                script.append("%s.value = %s;" % (element, json.dumps(value)))
        script.append("f.querySelector('button').click(); true")
        tools.events.clear()
        self.assertTrue(tools.evaluate("\n".join(script)))
        tools.wait_for("Page.loadEventFired")
        sent = [e["params"] for e in tools.events if e["method"] == "Network.requestWillBeSent"
                and e["params"].get("type") == "Document"]
        answers = [e["params"]["response"] for e in tools.events
                   if e["method"] == "Network.responseReceived"
                   and e["params"]["type"] == "Document"]
        self.assertTrue(sent and answers, "the browser made no document request")
        return sent[0]["request"], answers[0]

    def test_form_post_in_the_browser(self):
        tools = self.open_page()
        # (fields, status, first paragraph shown); a None field is removed from the form
        cases = [
            ({"who": "小明 & <b>", "text": "你好 \"世界\"\n第二行"}, 200,
             "小明 & <b> 说：你好 \"世界\" 第二行"),
            ({"who": "小明", "text": None}, 400, "表单不完整。"),
        ]
        for fields, status, shown in cases:
            with self.subTest(fields=fields):
                request, response = self.submit_form(tools, fields)
                self.assertEqual(request["method"], "POST")
                self.assertEqual(request["url"], self.server.url("/form.vok"))
                self.assertEqual(response["status"], status)
                self.assertEqual(tools.evaluate("document.title"), "留言")
                first = tools.evaluate("document.querySelector('h1 + p').innerText")
                self.assertEqual(" ".join(first.split()), " ".join(shown.split()))
                # The answer replaced the form, and the page escaped what was typed:
                # the <b> stayed text.
                self.assertEqual(tools.evaluate("document.querySelectorAll('form, b').length"), 0)

    def entries(self, tools):
        return tools.evaluate("Array.from(document.querySelectorAll('ul.entries li'), li => li.innerText)")

    def test_guest_book_in_the_browser(self):
        tools = self.open_page()
        self.navigate(tools, self.server.url("/guestbook.vok"))
        self.assertEqual(self.entries(tools), [])
        self.assertIn("还没有留言。", tools.evaluate("document.body.innerText"))
        # Each entry is posted through the page's form; the answer sends the
        # browser back to the list, where the newest entry comes first.
        for i in range(1, 13):
            request, response = self.submit_form(
                tools, {"who": "访客%d" % i, "text": "第 %d 条留言" % i}, page="/guestbook.vok")
            self.assertEqual(request["method"], "POST")
            self.assertEqual(response["status"], 200)
            self.assertEqual(response["url"], self.server.url("/guestbook.vok"))
            self.assertTrue(self.entries(tools)[0].endswith("第 %d 条留言" % i))
        # Ten to a page, newest first; the second page holds the two oldest.
        first_page = self.entries(tools)
        self.assertEqual([e.split("：", 1)[1] for e in first_page], ["第 %d 条留言" % i for i in range(12, 2, -1)])
        self.assertTrue(first_page[0].startswith("访客12（"))
        self.assertEqual(tools.evaluate("document.querySelectorAll('a[rel=prev]').length"), 0)
        tools.events.clear()
        tools.evaluate("document.querySelector('a[rel=next]').click(); true")
        tools.wait_for("Page.loadEventFired")
        self.assertEqual([e.split("：", 1)[1] for e in self.entries(tools)], ["第 2 条留言", "第 1 条留言"])
        self.assertEqual(tools.evaluate("document.querySelectorAll('a[rel=next]').length"), 0)
        self.assertEqual(tools.evaluate("document.querySelector('a[rel=prev]').getAttribute('href')"),
                         "/guestbook.vok?page=1")
        # What a visitor types is stored and shown as typed: quotes cannot end
        # the SQL text, and markup stays text.
        hostile = {"who": "x'); DROP TABLE entries; --", "text": "<script>document.title='被改了'</script> \\' \"引号\""}
        request, response = self.submit_form(tools, hostile, page="/guestbook.vok")
        self.assertEqual(response["status"], 200)
        newest = self.entries(tools)[0]
        self.assertTrue(newest.startswith(hostile["who"] + "（"), newest)
        self.assertTrue(newest.endswith("：" + hostile["text"]), newest)
        self.assertEqual(tools.evaluate("document.title"), "留言簿")
        self.assertEqual(len(self.entries(tools)), 10)
        # An entry without words is refused and nothing is stored.
        request, response = self.submit_form(tools, {"who": "空白", "text": "   "}, page="/guestbook.vok")
        self.assertEqual(response["status"], 400)
        self.assertIn("称呼和留言都要填。", tools.evaluate("document.body.innerText"))
        self.assertTrue(self.entries(tools)[0].startswith(hostile["who"]))


if __name__ == "__main__":
    webtest.main()
