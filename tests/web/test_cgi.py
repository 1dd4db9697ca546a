"""vok --cgi behind a real CGI server (lighttpd with mod_cgi, started
unprivileged with its own configuration in a temporary directory), and the
no-argument start that picks CGI or FastCGI on standard input by itself.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

import webtest

SITE = {
    "echo.vok": ('设 q = 请求()\n打印(q["方法"] + " " + q["查询"] + " " + q["体"])\n'
                 '打印(q["头"]["x-test"])\n'),
    "headers.vok": '响应码(201)\n响应头("X-Vok", "yes")\n打印("made")\n',
    **webtest.CHILD_OUTPUT_SITE,
}

CHILD_BODY = webtest.CHILD_OUTPUT_BODY

LIGHTTPD_CONF = """
server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
server.modules = ("mod_cgi")
server.errorlog = "{work}/lighttpd-error.log"
server.upload-dirs = ("{work}")
cgi.assign = (".vok" => "{work}/vok-cgi.sh")
"""


class BehindLighttpd(webtest.FrontServerTestCase):
    @classmethod
    def setUpClass(cls):
        lighttpd = shutil.which("lighttpd") or ("/usr/sbin/lighttpd" if os.path.exists("/usr/sbin/lighttpd") else None)
        if lighttpd is None:
            raise unittest.SkipTest("lighttpd is not installed")
        cls.workdir = tempfile.mkdtemp(prefix="vok-cgi-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        cls.root = os.path.join(cls.workdir, "site")
        webtest.write_files(cls.root, SITE)
        # The server runs the handler with the script path as its argument;
        # vok finds the script through SCRIPT_FILENAME instead.
        wrapper = os.path.join(cls.workdir, "vok-cgi.sh")
        cls.stderr_path = os.path.join(cls.workdir, "vok-stderr.log")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec "%s" --cgi --根 "%s" 2>>"%s"\n' % (webtest.VOK, cls.root, cls.stderr_path))
        os.chmod(wrapper, 0o755)
        cls.port = webtest.free_port()
        conf = os.path.join(cls.workdir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(LIGHTTPD_CONF.format(root=cls.root, port=cls.port, work=cls.workdir))
        cls.server = subprocess.Popen([lighttpd, "-D", "-f", conf], stderr=subprocess.DEVNULL)
        cls.addClassCleanup(cls.stop_server)
        if not webtest.wait_for_port(cls.port, cls.server):
            raise RuntimeError("lighttpd did not start")

    @classmethod
    def stop_server(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        if os.path.exists(cls.stderr_path):
            with open(cls.stderr_path, "rb") as f:
                log = f.read().decode("utf-8", "replace")
            if "Sanitizer" in log or "runtime error:" in log:
                raise AssertionError("vok reported a fault:\n" + log)

    def test_get_post_and_headers(self):
        _, body = self.curl("-H", "X-Test: seen", self.url("/echo.vok?a=1"))
        self.assertEqual(body, b"GET a=1 \nseen\n")
        _, body = self.curl("-H", "X-Test: p", "--data-binary", "x=1&y=2", self.url("/echo.vok?b"))
        self.assertEqual(body, b"POST b x=1&y=2\np\n")
        head, body = self.curl(self.url("/headers.vok"))
        self.assertIn("201", head.splitlines()[0])
        self.assertIn("X-Vok: yes", head)
        self.assertEqual(body, b"made\n")

    def test_children_and_threads_do_not_write_the_head(self):
        head, body = self.curl("--data-binary", "posted", self.url("/child.vok"))
        self.assertIn("200 OK", head.splitlines()[0])
        self.assertNotIn("set-cookie", head.lower())
        self.assertEqual(body, CHILD_BODY)


class StartedWithoutArguments(unittest.TestCase):
    def test_modes_chosen_from_the_environment_and_standard_input(self):
        workdir = tempfile.mkdtemp(prefix="vok-cgi-")
        self.addCleanup(shutil.rmtree, workdir, True)
        webtest.write_files(workdir, SITE)
        script = os.path.join(workdir, "echo.vok")
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        cases = [
            ("CGI by REQUEST_METHOD, body cut to CONTENT_LENGTH",
             {"REQUEST_METHOD": "POST", "SCRIPT_FILENAME": script, "CONTENT_LENGTH": "3",
              "HTTP_X_TEST": "up"}, b"abcdef", b"Status: 200 OK\r\n", b"POST  abc\nup\n"),
            ("CGI by GATEWAY_INTERFACE", {"GATEWAY_INTERFACE": "CGI/1.1", "SCRIPT_FILENAME": script,
                                          "QUERY_STRING": "z=9", "HTTP_X_TEST": "h"}, b"",
             b"Status: 200 OK\r\n", b"GET z=9 \nh\n"),
            ("CGI with a missing script", {"REQUEST_METHOD": "GET", "SCRIPT_FILENAME": script + ".none.vok"}, b"",
             b"Status: 404", None),
            ("CGI whose children and threads print header lines",
             {"REQUEST_METHOD": "GET", "SCRIPT_FILENAME": os.path.join(workdir, "child.vok")}, b"more input",
             b"Status: 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n", CHILD_BODY),
            ("FastCGI on a piped standard input with nothing on it", {}, b"", b"", b""),
        ]
        for name, env, stdin, starts, ends in cases:
            with self.subTest(name):
                done = subprocess.run([webtest.VOK], input=stdin, capture_output=True, env={**base, **env},
                                      cwd=workdir, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith(starts), done.stdout)
                if ends is not None:
                    self.assertTrue(done.stdout.endswith(b"\r\n\r\n" + ends) or done.stdout == ends, done.stdout)


if __name__ == "__main__":
    webtest.main()
