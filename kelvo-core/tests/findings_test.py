"""findings.get on the real socket, for the front-end and for an agent."""
import unittest

import harness


class FindingsGet(unittest.TestCase):
    def test_fresh_service_report(self):
        with harness.Core() as core:
            app = core.client(hello="app")
            report = app.call("findings.get")["result"]
            self.assertEqual(report["schemaVersion"], 1)
            self.assertIn("capture_path", report["domains"])
            self.assertIsInstance(report["items"], list)
            codes = [i.get("code") for i in report["items"]]
            self.assertTrue(any(codes), report)
            # An agent sees the same capture-path domain once the front-end lets it in.
            app.call("mcp.setPolicy", {"enabled": True, "maskCredentials": True})
            mcp = core.client(hello="mcp")
            agent = mcp.call("findings.get")["result"]
            self.assertIn("capture_path", agent["domains"])


if __name__ == "__main__":
    harness.main()
