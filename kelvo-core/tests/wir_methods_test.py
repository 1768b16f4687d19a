"""The wir.* methods on the real socket, with the device side off."""
import unittest

import harness


def error(reply):
    return reply.get("error")


class WirMethods(unittest.TestCase):
    def test_policy_snapshot_and_missing_pages(self):
        with harness.Core() as core:
            app = core.client(hello="app")
            self.assertEqual(app.call("wir.snapshot")["result"], {"devices": [], "inspectionEnabled": False})
            self.assertEqual(app.call("wir.setPolicy", {"inspectionEnabled": True})["result"], {})
            self.assertEqual(app.call("wir.setPolicy", {"inspectionEnabled": True})["result"], {})
            self.assertTrue(app.call("wir.snapshot")["result"]["inspectionEnabled"])
            self.assertEqual(error(app.call("wir.setPolicy", {}))["code"], "bad_params")
            missing = {"code": "page_not_found", "message": "page pg-1 not found; refresh snapshot"}
            self.assertEqual(error(app.call("wir.clearConsole", {"pageHandle": "pg-1"})), missing)
            self.assertEqual(error(app.call("wir.consoleMessages", {"pageHandle": "pg-1"})), missing)
            self.assertEqual(error(app.call("wir.evaluate", {"pageHandle": "pg-1", "expression": "1"})), missing)
            self.assertEqual(error(app.call("wir.consoleMessages", {"pageHandle": "pg-1", "level": "WARN"})),
                             {"code": "bad_params", "message": "unknown level: WARN"})
            self.assertEqual(error(app.call("wir.evaluate", {"pageHandle": "pg-1", "expression": "x" * 262145})),
                             {"code": "bad_params", "message": "expression too large"})
            app.call("wir.setPolicy", {"inspectionEnabled": False})
            self.assertFalse(app.call("wir.snapshot")["result"]["inspectionEnabled"])

    def test_agent_gates_in_order(self):
        with harness.Core() as core:
            app = core.client(hello="app")
            agent = core.client(hello="mcp")
            self.assertEqual(error(agent.call("wir.snapshot"))["code"], "MCP_DISABLED")
            app.call("mcp.setPolicy", {"enabled": True, "maskCredentials": True})
            self.assertEqual(error(agent.call("wir.snapshot"))["code"], "inspection_disabled")
            app.call("wir.setPolicy", {"inspectionEnabled": True})
            self.assertEqual(error(agent.call("wir.snapshot"))["code"], "CONSOLE_READ_DISABLED")
            app.call("mcp.setPolicy", {"enabled": True, "maskCredentials": True, "allowConsoleRead": True})
            self.assertEqual(agent.call("wir.snapshot")["result"], {"devices": [], "inspectionEnabled": True})
            self.assertEqual(error(agent.call("wir.evaluate", {"pageHandle": "pg-1", "expression": "1"}))["code"],
                             "EVAL_DISABLED")
            self.assertEqual(error(agent.call("wir.setPolicy", {"inspectionEnabled": False}))["code"], "forbidden")
            self.assertEqual(error(agent.call("wir.clearConsole", {"pageHandle": "pg-1"}))["code"], "forbidden")


if __name__ == "__main__":
    harness.main()
