"""The rule tables and the profile push over the socket of the real kelvo-core: exact reply lines."""
import json
import unittest

import harness

PIN_AND_INSECURE = ("上游 host u.example 同时存在 pin 与 insecure 策略：M1 的 TLS 策略按 host 生效（无端口粒度），"
                    "请统一两条映射的策略或拆分上游 host")


def raw_call(client, method, params):
    """Sends one request and returns its reply line exactly as the service wrote it."""
    id = client.request(method, params)
    prefix = ('{"id":%d,' % id).encode()
    while True:
        line = client.read_line()
        if line is None:
            raise EOFError("connection closed before reply %d" % id)
        if line.startswith(prefix):
            return line.decode()
        client.notifications.append(json.loads(line))


def ok_count(id, n):
    return '{"id":%d,"result":{"count":%d}}' % (id, n)


def error(id, code, message):
    return json.dumps({"id": id, "error": {"code": code, "message": message}},
                      separators=(",", ":"), ensure_ascii=False)


class RuleTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.core = harness.Core()

    @classmethod
    def tearDownClass(cls):
        cls.core.stop()

    def setUp(self):
        self.c = self.core.client("app")

    def tearDown(self):
        self.c.close()

    def check(self, method, params, want):
        line = raw_call(self.c, method, params)
        id = json.loads(line)["id"]
        self.assertEqual(line, want(id) if callable(want) else want)

    def test_replace_alls_answer_their_counts(self):
        cases = [
            ("decrypt.replaceAll", {"hosts": ["A.example", "a.example", "b.example"]}, 2),
            ("decrypt.replaceAll", {"hosts": []}, 0),
            ("rewrite.replaceAll", {"enabled": True, "rules": [
                ["r1", ["h.example"], [["setStatus", 418]]],
                {"id": "r2", "matcher": {"host": "h"}, "actions": [
                    {"kind": "replaceResponseBody", "find": "a", "replace": "b"}], "enabled": False}]}, 2),
            ("mapLocal.replaceAll", [True, [{"id": "l", "matcher": {"host": "h"}, "filePath": "/tmp/x"}]], 1),
            # Outside 100-999 a rule answers 200; 200 and 999 are final statuses.
            ("mapLocal.replaceAll", [True, [[str(s), ["h"], "/tmp/x", s, None, True] for s in (0, 99, 200, 999, 1000)]], 5),
            ("breakpoint.replaceAll", {"enabled": False, "rules": [{"id": "b", "matcher": {"host": "h"}}]}, 1),
            ("mapping.replaceAll", {"mappings": [
                {"id": "m1", "domain": "Api.Example", "upstream": "http://127.0.0.1:9"},
                {"id": "m2", "domain": "api.example", "upstream": "no uri", "enabled": False},
                {"id": "m3", "domain": "s.example", "upstream": "https://u.example", "tls": {"mode": "insecure"}}]}, 2),
        ]
        for method, params, n in cases:
            with self.subTest(method=method, params=params):
                self.check(method, params, lambda id: ok_count(id, n))

    def test_bad_records_are_refused_whole(self):
        cases = [
            ("rewrite.replaceAll", {"rules": []}, "bad_params", "missing field `enabled`"),
            ("rewrite.replaceAll", None, "bad_params", "invalid type: null, expected struct RewriteReplaceAllParams"),
            ("decrypt.replaceAll", {"hosts": "a.example"}, "bad_params",
             'invalid type: string "a.example", expected a sequence'),
            ("breakpoint.replaceAll", {"enabled": True, "rules": [
                {"id": "1", "matcher": {"host": "h"}}, {"id": "2", "matcher": {"host": "h"}}, {"id": "3"}]},
             "bad_params", "missing field `matcher`"),
            ("rewrite.replaceAll", {"enabled": True, "rules": [
                {"id": "r", "matcher": {"host": "h"}, "actions": [{"kind": "SetStatus", "status": 1}]}]},
             "bad_params", "unknown variant `SetStatus`, expected one of `setRequestHeader`, `addRequestHeader`, "
             "`removeRequestHeader`, `setResponseHeader`, `addResponseHeader`, `removeResponseHeader`, "
             "`setStatus`, `replaceResponseBody`"),
            ("mapLocal.replaceAll", [True, [["l", ["h"]]]], "bad_params",
             "invalid length 2, expected struct MapLocalRule with 6 elements"),
            # An interim status would leave the client waiting for a final one.
            *(("mapLocal.replaceAll", {"enabled": True, "rules": [
                {"id": "ok", "matcher": {"host": "h"}, "filePath": "/tmp/x", "statusCode": 200},
                {"id": "l", "matcher": {"host": "h"}, "filePath": "/tmp/x", "statusCode": status}]}, "bad_params",
               "statusCode %d is an interim status (100-199): a map-local answer ends the exchange "
               "and needs a final one" % status) for status in (100, 101, 199)),
            ("mapping.replaceAll", {"mappings": [{"id": "m", "domain": "d", "upstream": "u", "tls": {"mode": "pin"}}]},
             "bad_params", "missing field `pinnedCertSha256`"),
            ("mapping.replaceAll", {"mappings": [{"id": "a", "domain": "d", "upstream": "localhost:8080"}]},
             "bad_mapping", "localhost:8080: missing scheme"),
            ("mapping.replaceAll", {"mappings": [{"id": "a", "domain": "d", "upstream": "https://h"}]},
             "bad_mapping", "https://h: https upstream requires tls mode"),
            ("mapping.replaceAll", {"mappings": [
                {"id": "first", "domain": "D.example", "upstream": "http://h"},
                {"id": "second", "domain": "d.EXAMPLE", "upstream": "http://g"}]},
             "bad_mapping", "domain d.example 在本批映射中重复（id first 与 second）：同一 domain 只能有一条 enabled 映射"),
            # Letter case cannot split one upstream host into a pinned and an insecure one.
            ("mapping.replaceAll", {"mappings": [
                {"id": "a", "domain": "a", "upstream": "https://U.Example:1", "tls": ["pin", "AB"]},
                {"id": "b", "domain": "b", "upstream": "https://u.example:2", "tls": {"mode": "insecure"}}]},
             "bad_mapping", PIN_AND_INSECURE),
        ]
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                self.check(method, params, lambda id: error(id, code, message))


class ProfilePush(unittest.TestCase):
    def test_status_changed_only_when_the_content_changes(self):
        with harness.Core() as core:
            c = core.client("app")
            paths = lambda id: '{"id":%d,"result":{"pacPath":"/proxy.pac","profilePath":"/kelvo.mobileconfig"}}' % id
            push = {"mobileconfigB64": "cHJvZmlsZQ==", "pac": "function FindProxyForURL(){}",
                    "caOnlyMobileconfigB64": "Y2E="}
            line = raw_call(c, "profile.update", push)
            self.assertEqual(line, paths(json.loads(line)["id"]))
            first = c.wait_notification("status.changed")
            self.assertIsInstance(first["params"]["profilePushedAt"], int)
            self.assertEqual(first["params"]["flowCount"], 0)

            line = raw_call(c, "profile.update", push)  # the same content again
            self.assertEqual(line, paths(json.loads(line)["id"]))

            without_ca = dict(push)
            del without_ca["caOnlyMobileconfigB64"]
            line = raw_call(c, "profile.update", without_ca)  # dropping the CA-only profile is a change
            self.assertEqual(line, paths(json.loads(line)["id"]))
            # The bus keeps its order: once "flow.cleared" is in, every earlier notification is too.
            raw_call(c, "flow.clear", None)
            c.wait_notification("flow.cleared")
            changed = [n for n in c.notifications if n.get("method") == "status.changed"]
            self.assertEqual(len(changed), 1)

            cases = [
                ({"mobileconfigB64": "cHJvZmlsZQ", "pac": ""}, "Invalid padding"),
                ({"mobileconfigB64": "cHJv\nZmlsZQ==", "pac": ""}, "Invalid symbol 10, offset 4."),
                ({"mobileconfigB64": "", "pac": "", "caOnlyMobileconfigB64": "Y2E"}, "Invalid padding"),
                ({"pac": ""}, "missing field `mobileconfigB64`"),
            ]
            for params, message in cases:
                with self.subTest(params=params):
                    line = raw_call(c, "profile.update", params)
                    self.assertEqual(line, error(json.loads(line)["id"], "bad_params", message))
            c.close()


if __name__ == "__main__":
    harness.main()
