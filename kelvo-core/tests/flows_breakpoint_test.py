"""The breakpoint lease and resume methods over the socket of the real kelvo-core."""
import json
import re
import unittest

import harness
from flows_rules_test import error, raw_call


class BreakpointMethods(unittest.TestCase):
    def test_lease_takeover_is_logged_and_release_only_by_the_holder(self):
        with harness.Core() as core:
            first = core.client("app")
            second = core.client("app")
            for c in (first, second):
                line = raw_call(c, "breakpoint.acquireLease", None)
                self.assertEqual(line, '{"id":%d,"result":{}}' % json.loads(line)["id"])
            self.assertTrue(harness.wait_until(lambda: "breakpoint lease taken over by conn" in core.stderr()))
            taken = re.findall(r"breakpoint lease taken over by conn (\d+)", core.stderr())
            self.assertEqual(len(taken), 1)
            # Releasing from the connection that lost the lease changes nothing; the holder's
            # own release, or its end, gives the lease up. Neither answers anything but {}.
            for c in (first, second):
                line = raw_call(c, "breakpoint.releaseLease", [1, 2, 3])
                self.assertEqual(line, '{"id":%d,"result":{}}' % json.loads(line)["id"])
            first.close()
            second.close()

    def test_resume_errors(self):
        with harness.Core() as core:
            c = core.client("app")
            cases = [
                ({"token": 5, "action": "continue"}, "unknown_token", "token 5"),
                ({"token": 0, "action": "abort", "edited": {"status": 70000}}, "bad_params",
                 "invalid value: integer `70000`, expected u16"),
                ({"token": 0, "action": "Continue"}, "bad_params", "unknown action: Continue"),
                ({"token": 0}, "bad_params", "missing field `action`"),
                ([0, "abort", {"status": 201}, 1], "bad_params", "invalid length 4, expected fewer elements in array"),
                ([7, "abort", [None, "aGk="]], "unknown_token", "token 7"),
                (None, "bad_params", "invalid type: null, expected struct BreakpointResumeParams"),
            ]
            for params, code, message in cases:
                with self.subTest(params=params):
                    line = raw_call(c, "breakpoint.resume", params)
                    self.assertEqual(line, error(json.loads(line)["id"], code, message))
            c.close()

    def test_agents_cannot_touch_breakpoints(self):
        with harness.Core() as core:
            app = core.client("app")
            raw_call(app, "mcp.setPolicy", {"enabled": True, "maskCredentials": True})
            agent = core.client("mcp")
            line = raw_call(agent, "breakpoint.acquireLease", None)
            self.assertEqual(line, error(json.loads(line)["id"], "forbidden",
                                         "method not allowed for MCP: breakpoint.acquireLease"))
            line = raw_call(agent, "flow.list", {})
            self.assertEqual(line, '{"id":%d,"result":{"flows":[],"watermark":0}}' % json.loads(line)["id"])
            app.close()
            agent.close()


if __name__ == "__main__":
    harness.main()
