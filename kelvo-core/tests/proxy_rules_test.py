"""Rules on the road through the real binary, each case over every road of the roads table
(HTTP/1.1 and HTTP/2 clients, HTTP/1.1 and HTTP/2 origins): request and response header
rewrites, status rewrites, literal and regular-expression body replacement on a gzip body, and a
body that breaks off while it is collected; map-local answers with their content types and 404
texts over each kind of client (they reach no origin)."""
import base64
import gzip
import os
import socket
import tempfile
import threading

import harness
from proxy_util import completed, detail, ok
from roads import CLIENTS, ROADS, over

# The table is long: ctest runs it as this many parts side by side (harness --shard).
CTEST_SHARDS = 4


def rule(rid, actions, host="127.0.0.1", prefix="/"):
    return {"id": rid, "matcher": {"host": host, "pathPrefix": prefix}, "actions": actions}


class Rules:
    """What the rewrite and map-local tests share; `self.road` is the road of the class."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()
        super().tearDown()

    def rewrites(self, *rules):
        ok(self.app.call("rewrite.replaceAll", {"enabled": True, "rules": list(rules)}))

    def get(self, path, *args, host=None):
        return self.road.get(path, *args, host=host)

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


class Rewrites(Rules):
    def test_header_and_status_rewrites(self):
        host = self.road.host
        self.rewrites(
            rule("req", [{"kind": "setRequestHeader", "name": "x-req", "value": "1"},
                         {"kind": "removeRequestHeader", "name": "x-gone"}], host),
            rule("resp", [{"kind": "setResponseHeader", "name": "x-resp", "value": "2"},
                          {"kind": "removeResponseHeader", "name": "content-type"}], host))
        r = self.get("/h", "-H", "X-Gone: yes")
        self.assertEqual((r.code, r.status, r.version), (0, 200, self.road.client_version), r.stderr)
        seen = dict((k.lower(), v) for k, v in self.road.seen[0]["headers"])
        self.assertEqual(seen.get("x-req"), "1")
        self.assertNotIn("x-gone", seen)
        self.assertEqual(r.header("x-resp"), "2")
        self.assertIsNone(r.header("content-type"))
        c = completed(self.app, 1)
        self.assertEqual(c["httpVersion"], self.road.origin_version)
        self.assertEqual(c["modifiedBy"], ["rewrite:req", "rewrite:resp"])
        self.assertIsNone(c["contentType"])
        self.assertIn(["x-resp", "2"], detail(self.app, 1)["respHeaders"])
        # The flow keeps the request headers as the client sent them.
        self.assertIn(["x-gone", "yes"], detail(self.app, 1)["reqHeaders"])

    def test_status_rewrite_range(self):
        for i, (status, expect) in enumerate([(0, 200), (1000, 200), (418, 418), (999, 999)], start=1):
            with self.subTest(status=status):
                self.rewrites(rule("s", [{"kind": "setStatus", "status": status}], self.road.host))
                r = self.get("/s")
                self.assertEqual((r.status, r.body), (expect, b"hello"), r.stderr)
                self.assertEqual(completed(self.app, i)["status"], expect)

    def test_body_replacement_on_gzip(self):
        text = b"color: red; size: 10px; color: red"
        self.origins.answer("/gz", 200, [("Content-Type", "text/plain"), ("Content-Encoding", "gzip")],
                            gzip.compress(text))
        host = self.road.host
        self.rewrites(rule("lit", [{"kind": "replaceResponseBody", "find": "red", "replace": "blue"}], host),
                      rule("re", [{"kind": "replaceResponseBody", "find": "size: (\\d+)px",
                                   "replace": "size: ${1}em", "regex": True}], host))
        r = self.get("/gz")
        want = b"color: blue; size: 10em; color: blue"
        self.assertEqual(r.body, want, r.stderr)
        self.assertIsNone(r.header("content-encoding"))
        self.assertEqual(r.header("content-length"), str(len(want)))
        c = completed(self.app, 1)
        self.assertEqual(c["modifiedBy"], ["rewrite:lit", "rewrite:re"])
        self.assertEqual(base64.b64decode(detail(self.app, 1)["respBodyB64"]), want)

        # Nothing matches: the gzip bytes pass exactly as sent, headers untouched.
        self.rewrites(rule("none", [{"kind": "replaceResponseBody", "find": "absent", "replace": "x"}], host))
        r = self.get("/gz")
        self.assertEqual(r.header("content-encoding"), "gzip")
        self.assertEqual(gzip.decompress(r.body), text)
        self.assertEqual(completed(self.app, 2)["modifiedBy"], [])

    def test_body_cut_short_while_collected_reaches_client_broken(self):
        def short_h1(h):
            h.send_response(200)
            h.send_header("Content-Length", "1000")
            h.end_headers()
            h.wfile.write(b"red " * 100)
            h.wfile.flush()
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)

        def short_h2(conn, sid):
            conn.conn.send_headers(sid, [(":status", "200"), ("content-length", "1000")])
            conn.conn.send_data(sid, b"red " * 100)
            conn.conn.reset_stream(sid, error_code=2)  # INTERNAL_ERROR

        self.origins.route("/short", short_h1, short_h2)
        self.rewrites(rule("lit", [{"kind": "replaceResponseBody", "find": "red", "replace": "blue"}], self.road.host))
        r = self.get("/short")
        self.assertNotEqual(r.code, 0)  # not a complete 400-byte answer
        self.assertNotIn(b"blue", r.body)
        c = completed(self.app, 1)
        self.assertEqual(c["error"]["code"], "stream_error")


class MapLocal(Rules):
    def get(self, path, *args):
        return self.road.get(path, *args, host="mapped.test")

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
                r = self.get("/any")
                self.assertEqual(r.version, self.road.client_version)
                self.assertEqual((r.status, r.header("content-type"), r.body), (200, ctype, b"body of " + name.encode()))
                self.assertEqual(completed(self.app, i)["modifiedBy"], ["mapLocal:ml"])

    def test_map_local_status_override_and_rules(self):
        path = self.write("page.html", b"<p>old</p>")
        self.rewrites(rule("b", [{"kind": "replaceResponseBody", "find": "old", "replace": "new"}], host="mapped.test"))
        for i, (code, expect) in enumerate([(201, 201), (0, 200), (1000, 200), (999, 999)], start=1):
            with self.subTest(code=code):
                self.map_local(path, statusCode=code, contentTypeOverride="text/x-custom")
                r = self.get("/p")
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
                r = self.get("/x")
                self.assertEqual((r.status, r.body.decode(), r.header("content-type")), (404, text, None))
                self.assertEqual(completed(self.app, i)["status"], 404)

    def test_map_local_sizes(self):
        exact = b"e" * 2097152
        over = b"o" * 2097153
        self.rewrites(rule("b", [{"kind": "replaceResponseBody", "find": "e", "replace": "E"}], host="mapped.test"),
                      rule("c", [{"kind": "replaceResponseBody", "find": "o", "replace": "O"}], host="mapped.test"))
        self.map_local(self.write("exact.txt", exact))
        self.assertEqual(self.get("/e").body, b"E" * 2097152)  # read whole: rewritten
        self.map_local(self.write("over.txt", over))
        self.assertEqual(self.get("/o").body, over)  # streamed: sent as it is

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
        r = self.get("/fifo")
        self.assertEqual(r.status, 200)
        self.assertLessEqual(len(r.body), len(data))
        self.assertTrue(r.body == data[:len(r.body)])

    def test_map_local_wins_over_mapping(self):
        up = self.origins.h1
        ok(self.app.call("mapping.replaceAll", {"mappings": self.road_mappings() + [
            {"id": "m", "domain": "mapped.test", "upstream": "http://127.0.0.1:%d" % up.port}]}))
        self.map_local(self.write("a.txt", b"local"))
        self.assertEqual(self.get("/x").body, b"local")
        self.assertEqual(up.seen, [])


over(ROADS, Rewrites, globals())
over(CLIENTS, MapLocal, globals())

if __name__ == "__main__":
    harness.main()
