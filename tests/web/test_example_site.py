"""The example site of `make run` answers every page it links to."""
import json
import os
import shutil
import tempfile
import unittest

import webtest
from webtest import curl, get

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "site")


class ExampleSite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="vok-site-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        cls.uploads = os.path.join(cls.workdir, "uploads")
        os.makedirs(cls.uploads)
        root = os.path.join(cls.workdir, "site")
        shutil.copytree(SITE, root)
        cls.server = webtest.Server(root, {"TEMP": cls.uploads, "TMP": cls.uploads, "TMPDIR": cls.uploads})
        cls.addClassCleanup(cls.server.stop)

    def test_pages(self):
        cases = [
            ("/", 'href="/hello.vok?name='),
            ("/hello.vok?name=%3Cb%3E", "你好，&lt;b&gt;！"),
            ("/hello.vok", "你好，陌生人！"),
            ("/form.vok", 'method="post"'),
            ("/upload.vok", 'enctype="multipart/form-data"'),
            ("/static/about.html", "静态页面"),
            ("/style.css", "font-family"),
        ]
        for path, part in cases:
            with self.subTest(path=path):
                r = get(self.server, path)
                self.assertEqual(r.status, 200)
                self.assertIn(part, r.body.decode())

    def test_json_endpoint(self):
        r = get(self.server, "/api.vok?n=4")
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
        self.assertEqual(json.loads(r.body), {"n": 4, "平方": [1, 4, 9, 16], "服务": "vok"})

    def test_form_and_upload(self):
        r = get(self.server, "/form.vok", [("Content-Type", "application/x-www-form-urlencoded")],
                method="POST", body="who=%E7%94%B2&text=%3Ci%3E".encode())
        self.assertIn("甲 说：&lt;i&gt;", r.body.decode())
        self.assertEqual(get(self.server, "/form.vok", method="POST", body=b"x=1").status, 400)
        source = os.path.join(self.workdir, "note.txt")
        with open(source, "wb") as f:
            f.write(b"hello\n")
        status, out, err = curl("-F", "file=@%s;type=text/plain" % source, self.server.url("/upload.vok"))
        self.assertEqual(status, 0, err)
        self.assertIn("收到 note.txt：6 字节，类型 text/plain", out.decode())


if __name__ == "__main__":
    webtest.main()
