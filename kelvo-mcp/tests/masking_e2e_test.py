"""What an agent reads through kelvo-mcp from the real kelvo-core with credential masking on.

One table of credential names in every place that a request or an answer carries them (query and
path parameters, request and response headers, cookies, JSON members nested and in arrays, form
fields), each with the masked form the agent must read there, beside harmless names that it must
read unchanged. The traffic passes the real proxy to an origin on 127.0.0.1; the app connection
still reads everything as captured."""
import argparse
import base64
import http.client
import json
import os
import sys
import unittest

import core_e2e_test as e2e

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "kelvo-core", "tests"))
import harness  # noqa: E402
import proxy_util  # noqa: E402

ELLIPSIS = "\u2026"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-0123456789"


def masked(value, keep_scheme=True):
    """The masked form of one credential value: a scheme word is kept (not in JSON values), then
    the secret's first and last four characters and its length, or nothing of a secret shorter
    than 13."""
    value = value.strip()
    scheme, _, rest = value.partition(" ")
    if keep_scheme and rest and scheme.isascii() and scheme.isalpha():
        secret = rest.strip()
    else:
        scheme, secret = "", value
    if len(secret) < 13:
        return "*** (masked by Kelvo)"
    text = f"{secret[:4]}{ELLIPSIS}{secret[-4:]} (len {len(secret)}, masked by Kelvo)"
    return f"{scheme} {text}" if scheme else text


# (place, name, value): the agent reads masked(value) there. A JSON name is a path of members,
# with [i] for an array element.
MASKED = [
    ("query", "client_secret", "cs-0123456789abcdef"),
    ("query", "key", "AIzaSyD-0123456789abcdef"),
    ("query", "sig", "abc"),
    ("query", "X-Amz-Signature", "f00dfeedf00dfeedf00dfeed"),
    ("query", "X-Amz-Credential", "AKIA0123456789ABCDEF/20260101"),
    ("query", "access-token", "at-0123456789abcdef"),
    ("query", "jwt", JWT),
    ("query", "auth", "s3cr3t"),
    ("query", "password", "hunter2"),
    ("query", "secret", "sekrit-9876543210xyz"),
    ("query", "token", "tok-0123456789abcdef"),
    ("path", "jsessionid", "0123456789ABCDEF0123"),
    ("request header", "X-CSRF-Token", "csrf-0123456789abcdef"),
    ("request header", "X-Goog-Api-Key", "AIzaSyD-fedcba9876543210"),
    ("request header", "X-Amz-Security-Token", "IQoJb3JpZ2luX2VjE0123456789"),
    ("request header", "X-GitHub-Token", "ghp_0123456789abcdefABCDEF"),
    ("request header", "Private-Token", "glpat-0123456789abcdef"),
    ("request header", "Ocp-Apim-Subscription-Key", "0123456789abcdef0123456789abcdef"),
    ("request header", "X-Custom-Token", "custom-0123456789"),
    ("request header", "Authorization", "Bearer " + JWT),
    ("cookie", "Cookie", "sid=0123456789abcdef; theme=dark"),
    ("response header", "Set-Cookie", "session=0123456789abcdef; HttpOnly"),
    ("response header", "X-Session-Token", "sess-0123456789abcdef"),
    ("request json", "password", "correct horse battery staple"),
    ("request json", "credentials.client_secret", "nested-0123456789"),
    ("response json", "access_token", JWT),
    ("response json", "data.user.apiKey", "key-0123456789abcdef"),
    ("response json", "items[1].refreshToken", "rt-0123456789abcdef"),
    ("response json", "tokens[0]", "in-an-array-0123456789"),
    ("form", "refresh_token", "rt-fedcba9876543210"),
    ("form", "client_secret", "cs-fedcba9876543210"),
]

# (place, name, value): the agent reads the value unchanged.
PLAIN = [
    ("query", "page", "2"),
    ("query", "author", "ann"),
    ("query", "keyboard", "qwerty"),
    ("request header", "X-Request-Id", "req-0123456789abcdef"),
    ("response header", "Access-Control-Allow-Credentials", "true"),
    ("request json", "has_password", True),
    ("response json", "author", "ann"),
    ("response json", "monkey", "bo"),
    ("response json", "keyboard", "qwerty"),
    ("response json", "token_type", "Bearer"),
    ("response json", "usage.total_tokens", 42),
    ("response json", "items[0].id", "item-0123456789abcdef"),
    ("form", "grant_type", "refresh_token"),
    ("form", "scope", "read"),
]

ROWS = MASKED + PLAIN


def path_parts(path):
    parts = []
    for piece in path.split("."):
        name, _, rest = piece.partition("[")
        parts.append(name)
        if rest:
            parts.append(int(rest.rstrip("]")))
    return parts


def set_path(doc, path, value):
    parts = path_parts(path)
    for part, nxt in zip(parts, parts[1:]):
        empty = [] if isinstance(nxt, int) else {}
        if isinstance(part, int):
            doc.extend({} for _ in range(part + 1 - len(doc)))
            if doc[part] == {}:
                doc[part] = empty
        else:
            doc.setdefault(part, empty)
        doc = doc[part]
    last = parts[-1]
    if isinstance(last, int):
        doc.extend(None for _ in range(last + 1 - len(doc)))
    doc[last] = value


def get_path(doc, path):
    for part in path_parts(path):
        doc = doc[part]
    return doc


def rows(place):
    return [(name, value) for p, name, value in ROWS if p == place]


def json_body(place):
    doc = {}
    for name, value in rows(place):
        set_path(doc, name, value)
    return doc


def response_doc():
    # The token first, so that a short cut of the body lands inside it.
    return {"access_token": JWT, **json_body("response json")}


def origin_routes():
    """The origin's answers by path: the login flow, and two bodies past the store's 2 MiB."""
    (path_name, path_value), = rows("path")
    login = [("Content-Type", "application/json")] + rows("response header")
    big_json = json.dumps({"access_token": JWT, "pad": "x" * (3 << 20)}).encode()
    # Stored up to 2 MiB: the limit falls between the two bytes of an "é".
    big_text = ("a" + "\u00e9" * 1600000).encode()
    return {
        f"/api/login;{path_name}={path_value}": lambda h: proxy_util.send(h, 200, json.dumps(response_doc()).encode(), login),
        "/big-json": lambda h: proxy_util.send(h, 200, big_json, [("Content-Type", "application/json")]),
        "/big-text": lambda h: proxy_util.send(h, 200, big_text, [("Content-Type", "text/plain; charset=utf-8")]),
    }


def via_proxy(proxy_port, origin_port, method, target, headers=(), body=None):
    """One request through the proxy in absolute form; returns the answer's body."""
    conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=30)
    try:
        all_headers = {"Host": f"127.0.0.1:{origin_port}"}
        all_headers.update(headers)
        conn.request(method, f"http://127.0.0.1:{origin_port}{target}", body=body, headers=all_headers)
        resp = conn.getresponse()
        return resp.read()
    finally:
        conn.close()


def app_connection(path):
    """The front-end's view: an "app" connection (notifications kept apart by the client)."""
    app = harness.LineClient(path)
    proxy_util.ok(app.call("hello", {"protocolVersion": 1, "clientKind": "app"}))
    return app


def app_call(app, method, params=None):
    return proxy_util.ok(app.call(method, params))


class MaskingTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.core = e2e.CORE
        if cls.core.proxy_port is None:
            raise AssertionError("kelvo-core did not log its proxy port")
        cls.origin = proxy_util.Upstream(origin_routes())
        cls.app = app_connection(cls.core.sock)
        port, oport = cls.core.proxy_port, cls.origin.port

        query = "&".join(f"{n}={v}" for n, v in rows("query"))
        (path_name, path_value), = rows("path")
        headers = dict(rows("request header") + rows("cookie"))
        headers["Content-Type"] = "application/json"
        body = json.dumps(json_body("request json")).encode()
        via_proxy(port, oport, "POST", f"/api/login;{path_name}={path_value}?{query}", headers, body)
        form = "&".join(f"{n}={v}" for n, v in rows("form")).encode()
        via_proxy(port, oport, "POST", "/api/form", {"Content-Type": "application/x-www-form-urlencoded"}, form)
        via_proxy(port, oport, "GET", "/big-json")
        via_proxy(port, oport, "GET", "/big-text")

        def completed_flows():
            flows = app_call(cls.app, "flow.list", {})["flows"]
            return {f["path"].split("?")[0].split(";")[0]: f["flowId"] for f in flows if f["completed"]}
        if not harness.wait_until(lambda: len(completed_flows()) == 4, timeout=15):
            raise AssertionError(f"flows not completed: {app_call(cls.app, 'flow.list', {})}")
        cls.ids = completed_flows()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.origin.close()

    def setUp(self):
        app_call(self.app, "mcp.setPolicy", {"enabled": True, "maskCredentials": True})
        self.bridge = e2e.Bridge(self.core.sock)
        self.addCleanup(self.bridge.kill)

    def agent_flow(self, path, **args):
        is_error, text = self.bridge.tool("get_flow", {"flow_id": self.ids[path], "include_bodies": True,
                                                       "max_body_bytes": 1 << 22, **args})
        self.assertFalse(is_error, text)
        return json.loads(text), text

    @staticmethod
    def header(headers, name):
        values = [v for n, v in headers if n.lower() == name.lower()]
        assert len(values) == 1, (name, headers)
        return values[0]

    def seen(self, docs, place, name):
        """What the agent reads for one row."""
        login, form = docs
        if place in ("query", "path"):
            url = login["summary"]["url"]
            sep = "?" if place == "query" else ";"
            after = url.split("?", 1)[1] if place == "query" else url.split("?", 1)[0]
            pieces = after.split("&") if place == "query" else after.split(sep)[1:]
            return dict(p.split("=", 1) for p in pieces if "=" in p)[name]
        if place in ("request header", "cookie"):
            return self.header(login["request"]["headers"], name)
        if place == "response header":
            return self.header(login["response"]["headers"], name)
        if place == "request json":
            return get_path(json.loads(login["request"]["body"]["text"]), name)
        if place == "response json":
            return get_path(json.loads(login["response"]["body"]["text"]), name)
        if place == "form":
            return dict(p.split("=", 1) for p in form["request"]["body"]["text"].split("&"))[name]
        raise AssertionError(place)

    def test_every_place_masked_for_the_agent(self):
        (login, login_text), (form, form_text) = self.agent_flow("/api/login"), self.agent_flow("/api/form")
        for place, name, value in MASKED:
            with self.subTest(place=place, name=name):
                self.assertEqual(self.seen((login, form), place, name), masked(value, "json" not in place))
                if len(value) >= 8:  # shorter ones may stand in other values by chance
                    self.assertNotIn(value, login_text + form_text)
        for place, name, value in PLAIN:
            with self.subTest(place=place, name=name):
                self.assertEqual(self.seen((login, form), place, name), value)

    def test_the_app_connection_reads_everything(self):
        login = app_call(self.app, "flow.getDetail", {"flowId": self.ids["/api/login"]})
        form = app_call(self.app, "flow.getDetail", {"flowId": self.ids["/api/form"]})
        captured = json.dumps([login["summary"]["path"], login["reqHeaders"], login["respHeaders"]])
        captured += base64.b64decode(login["reqBodyB64"]).decode() + base64.b64decode(login["respBodyB64"]).decode()
        captured += base64.b64decode(form["reqBodyB64"]).decode()
        for place, name, value in MASKED:
            with self.subTest(place=place, name=name):
                self.assertIn(json.dumps(value)[1:-1] if "json" in place else value, captured)
        self.assertEqual(json.loads(base64.b64decode(login["respBodyB64"])), response_doc())

    def test_masking_off_shows_the_agent_what_was_captured(self):
        app_call(self.app, "mcp.setPolicy", {"enabled": True, "maskCredentials": False})
        login, _ = self.agent_flow("/api/login")
        form, _ = self.agent_flow("/api/form")
        for place, name, value in MASKED:
            with self.subTest(place=place, name=name):
                self.assertEqual(self.seen((login, form), place, name), value)

    def test_a_body_is_cut_after_masking(self):
        whole, _ = self.agent_flow("/api/login")
        cut, _ = self.agent_flow("/api/login", max_body_bytes=30)
        text = cut["response"]["body"]["text"]
        self.assertTrue(cut["response"]["body"]["truncated"])
        self.assertEqual(text, whole["response"]["body"]["text"].encode()[:30].decode(errors="ignore"))
        self.assertIn(JWT[:4] + ELLIPSIS, text)
        self.assertNotIn(JWT[:8], text)

    def test_a_json_body_the_store_cut_is_masked_as_far_as_it_goes(self):
        doc, _ = self.agent_flow("/big-json", max_body_bytes=200)
        body = doc["response"]["body"]
        self.assertTrue(body["truncated"])
        self.assertGreater(body["original_size"], 2 << 20)
        self.assertTrue(body["text"].startswith('{"access_token": "' + masked(JWT) + '"'), body["text"][:120])

    def test_a_text_body_the_store_cut_inside_a_character_is_text(self):
        doc, _ = self.agent_flow("/big-text", max_body_bytes=100)
        body = doc["response"]["body"]
        self.assertEqual(body, {"original_size": 1 + 2 * 1600000, "text": "a" + "\u00e9" * 49, "truncated": True})


class AgentTexts(unittest.TestCase):
    """Through the real core: texts that say what happened."""

    def setUp(self):
        app = app_connection(e2e.CORE.sock)
        self.addCleanup(app.close)
        app_call(app, "mcp.setPolicy", {"enabled": True, "maskCredentials": True})
        self.bridge = e2e.Bridge(e2e.CORE.sock)
        self.addCleanup(self.bridge.kill)

    def raw(self, line):
        self.bridge.p.stdin.write(line.encode() + b"\n")
        self.bridge.p.stdin.flush()
        return self.bridge.p.stdout.readline().decode().rstrip("\n")

    def test_a_request_past_the_line_limit_is_an_argument_error(self):
        host = "h" * (9 << 20)
        answer = json.loads(self.raw(json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                                                 "params": {"name": "list_flows", "arguments": {"host": host}}})))
        self.assertEqual(answer["error"]["code"], -32602, str(answer)[:300])
        self.assertTrue(answer["error"]["message"].startswith("request too large: "), answer["error"])
        # The connection to the core was never broken.
        self.assertFalse(self.bridge.tool("get_capture_status")[0])

    def test_an_id_past_64_bits_comes_back_as_written(self):
        line = self.raw('{"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"tools/call",'
                        '"params":{"name":"get_capture_status"}}')
        self.assertTrue(line.startswith('{"id":123456789012345678901234567890,"jsonrpc":"2.0","result":'), line)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--mcp", required=True)
    parser.add_argument("--core", required=True)
    e2e.ARGS, rest = parser.parse_known_args()
    e2e.CORE = e2e.Core()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        e2e.CORE.stop()
    sys.exit(0 if prog.result.wasSuccessful() else 1)
