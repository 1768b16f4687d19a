"""Rules on the road through the real binary: request and response header rewrites, status
rewrites, literal and regular-expression body replacement on a gzip body, map-local answers
with their content types and 404 texts, and a body that breaks off while it is collected."""
import base64
import gzip
import os
import socket
import tempfile
import threading
import unittest

import harness
from proxy_util import Upstream, send, gzip_route, curl, completed, began, detail, ok


def rule(rid, actions, host="127.0.0.1", prefix="/"):
    return {"id": rid, "matcher": {"host": host, "pathPrefix": prefix}, "actions": actions}


class RulesOnTheRoad(unittest.TestCase):
    def setUp(self):
        self.core = harness.Core()
        self.app = self.core.client(hello="app")
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.app.close()
        self.core.stop()
        self.tmp.cleanup()

    def rewrites(self, *rules):
        ok(self.app.call("rewrite.replaceAll", {"enabled": True, "rules": list(rules)}))

    def get(self, url, *args):
        return curl(self.core.proxy_port, url, *args)

    def test_header_and_status_rewrites(self):
        self.rewrites(
            rule("req", [{"kind": "setRequestHeader", "name": "x-req", "value": "1"},
                         {"kind": "removeRequestHeader", "name": "x-gone"}]),
            rule("resp", [{"kind": "setResponseHeader", "name": "x-resp", "value": "2"},
                          {"kind": "removeResponseHeader", "name": "content-type"}]))
        with Upstream() as up:
            r = self.get("http://127.0.0.1:%d/h" % up.port, "-H", "X-Gone: yes")
            seen = dict((k.lower(), v) for k, v in up.seen[0]["headers"])
            self.assertEqual(seen.get("x-req"), "1")
            self.assertNotIn("x-gone", seen)
            self.assertEqual(r.header("x-resp"), "2")
            self.assertIsNone(r.header("content-type"))
            c = completed(self.app, 1)
            self.assertEqual(c["modifiedBy"], ["rewrite:req", "rewrite:resp"])
            self.assertIsNone(c["contentType"])
            self.assertIn(["x-resp", "2"], detail(self.app, 1)["respHeaders"])
            # The flow keeps the request headers as the client sent them.
            self.assertIn(["x-gone", "yes"], detail(self.app, 1)["reqHeaders"])

    def test_status_rewrite_range(self):
        with Upstream() as up:
            for i, (status, expect) in enumerate([(0, 200), (1000, 200), (418, 418), (999, 999)], start=1):
                with self.subTest(status=status):
                    self.rewrites(rule("s", [{"kind": "setStatus", "status": status}]))
                    r = self.get("http://127.0.0.1:%d/s" % up.port)
                    self.assertEqual(r.status, expect)
                    self.assertEqual(completed(self.app, i)["status"], expect)

    def test_body_replacement_on_gzip(self):
        text = b"color: red; size: 10px; color: red"
        with Upstream({"/gz": gzip_route(text), "/plain": lambda h: send(h, 200, text)}) as up:
            self.rewrites(rule("lit", [{"kind": "replaceResponseBody", "find": "red", "replace": "blue"}]),
                          rule("re", [{"kind": "replaceResponseBody", "find": "size: (\\d+)px",
                                       "replace": "size: ${1}em", "regex": True}]))
            r = self.get("http://127.0.0.1:%d/gz" % up.port)
            want = b"color: blue; size: 10em; color: blue"
            self.assertEqual(r.body, want)
            self.assertIsNone(r.header("content-encoding"))
            self.assertEqual(r.header("content-length"), str(len(want)))
            c = completed(self.app, 1)
            self.assertEqual(c["modifiedBy"], ["rewrite:lit", "rewrite:re"])
            self.assertEqual(base64.b64decode(detail(self.app, 1)["respBodyB64"]), want)

            # Nothing matches: the gzip bytes pass exactly as sent, headers untouched.
            self.rewrites(rule("none", [{"kind": "replaceResponseBody", "find": "absent", "replace": "x"}]))
            r = self.get("http://127.0.0.1:%d/gz" % up.port)
            self.assertEqual(r.header("content-encoding"), "gzip")
            self.assertEqual(gzip.decompress(r.body), text)
            self.assertEqual(completed(self.app, 2)["modifiedBy"], [])

    def test_body_cut_short_while_collected_reaches_client_broken(self):
        def short(h):
            h.send_response(200)
            h.send_header("Content-Length", "1000")
            h.end_headers()
            h.wfile.write(b"red " * 100)
            h.wfile.flush()
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)

        with Upstream({"/short": short}) as up:
            self.rewrites(rule("lit", [{"kind": "replaceResponseBody", "find": "red", "replace": "blue"}]))
            r = self.get("http://127.0.0.1:%d/short" % up.port)
            self.assertNotEqual(r.code, 0)  # not a complete 400-byte answer
            self.assertNotIn(b"blue", r.body)
            c = completed(self.app, 1)
            self.assertEqual(c["error"]["code"], "stream_error")

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def map_local(self, path, **extra):
        r = {"id": "ml", "matcher": {"host": "mapped.test"}, "filePath": path}
        r.update(extra)
        ok(self.app.call("mapLocal.replaceAll", {"enabled": True, "rules": [r]}))

    def test_map_local_content_types(self):
        table = [("a.js", "application/javascript"), ("a.MJS", "application/javascript"),
                 ("a.htm", "text/html; charset=utf-8"), ("a.HTML", "text/html; charset=utf-8"),
                 ("a.css", "text/css"), ("a.json", "application/json"), ("a.xml", "application/xml"),
                 ("a.txt", "text/plain; charset=utf-8"), ("a.png", "image/png"), ("a.jpg", "image/jpeg"),
                 ("a.jpeg", "image/jpeg"), ("a.svg", "image/svg+xml"), ("noext", "application/octet-stream"),
                 ("a.bin", "application/octet-stream")]
        for i, (name, ctype) in enumerate(table, start=1):
            with self.subTest(name):
                self.map_local(self.write(name, b"body of " + name.encode()))
                r = self.get("http://mapped.test/any")
                self.assertEqual((r.status, r.header("content-type"), r.body), (200, ctype, b"body of " + name.encode()))
                self.assertEqual(completed(self.app, i)["modifiedBy"], ["mapLocal:ml"])

    def test_map_local_status_override_and_rules(self):
        path = self.write("page.html", b"<p>old</p>")
        self.rewrites(rule("b", [{"kind": "replaceResponseBody", "find": "old", "replace": "new"}], host="mapped.test"))
        for i, (code, expect) in enumerate([(201, 201), (0, 200), (1000, 200), (999, 999)], start=1):
            with self.subTest(code=code):
                self.map_local(path, statusCode=code, contentTypeOverride="text/x-custom")
                r = self.get("http://mapped.test/p")
                self.assertEqual((r.status, r.header("content-type"), r.body), (expect, "text/x-custom", b"<p>new</p>"))
                self.assertEqual(completed(self.app, i)["modifiedBy"], ["mapLocal:ml", "rewrite:b"])

    def test_map_local_404_texts(self):
        missing = os.path.join(self.tmp.name, "missing.txt")
        unreadable = self.write("secret.txt", b"x")
        os.chmod(unreadable, 0)
        big_unreadable = self.write("big.bin", b"x" * 2097153)
        os.chmod(big_unreadable, 0)
        cases = [("missing", missing, "Kelvo Map Local: file not found: " + missing),
                 ("directory", self.tmp.name, "Kelvo Map Local: cannot read %s: Is a directory" % self.tmp.name)]
        if os.geteuid() != 0:  # root reads any file
            cases += [("no permission", unreadable, "Kelvo Map Local: cannot read %s: Permission denied" % unreadable),
                      ("big, no permission", big_unreadable,
                       "Kelvo Map Local: cannot open %s: Permission denied" % big_unreadable)]
        for i, (name, path, text) in enumerate(cases, start=1):
            with self.subTest(name):
                self.map_local(path)
                r = self.get("http://mapped.test/x")
                self.assertEqual((r.status, r.body.decode(), r.header("content-type")), (404, text, None))
                self.assertEqual(completed(self.app, i)["status"], 404)

    def test_map_local_sizes(self):
        exact = b"e" * 2097152
        over = b"o" * 2097153
        self.rewrites(rule("b", [{"kind": "replaceResponseBody", "find": "e", "replace": "E"}], host="mapped.test"),
                      rule("c", [{"kind": "replaceResponseBody", "find": "o", "replace": "O"}], host="mapped.test"))
        self.map_local(self.write("exact.txt", exact))
        self.assertEqual(self.get("http://mapped.test/e").body, b"E" * 2097152)  # read whole: rewritten
        self.map_local(self.write("over.txt", over))
        self.assertEqual(self.get("http://mapped.test/o").body, over)  # streamed: sent as it is

    def test_map_local_fifo_streams_what_it_gets(self):
        fifo = os.path.join(self.tmp.name, "pipe.txt")
        os.mkfifo(fifo)
        data = b"f" * (3 * 1048576)

        def writer():
            try:
                with open(fifo, "wb") as f:
                    f.write(data)
            except BrokenPipeError:
                pass  # the proxy read what it was given and closed

        t = threading.Thread(target=writer, daemon=True)
        t.start()
        self.map_local(fifo)
        r = self.get("http://mapped.test/fifo")
        self.assertEqual(r.status, 200)
        self.assertLessEqual(len(r.body), len(data))
        self.assertTrue(r.body == data[:len(r.body)])

    def test_map_local_wins_over_mapping(self):
        with Upstream() as up:
            ok(self.app.call("mapping.replaceAll", {"mappings": [
                {"id": "m", "domain": "mapped.test", "upstream": "http://127.0.0.1:%d" % up.port}]}))
            self.map_local(self.write("a.txt", b"local"))
            self.assertEqual(self.get("http://mapped.test/x").body, b"local")
            self.assertEqual(up.seen, [])


if __name__ == "__main__":
    harness.main()
