"""kelvo-mcp against the real kelvo-core: hello as an "mcp" client and the MCP access gate switched
off and on by an app connection."""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

ARGS = None
CORE = None  # the running core, shared by the tests

DISABLED = "MCP access is disabled. Enable it in Kelvo \u2192 Settings \u2192 AI Agents."
INSPECTION_OFF = "Page inspection is disabled. Ask the user to enable it in Kelvo's Console space (\u23184)."


class Core:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kmcp-e2e-")
        self.sock = os.path.join(self.tmp.name, "core.sock")
        env = dict(os.environ, NO_COLOR="1")
        self.proc = subprocess.Popen(
            [ARGS.core, "--state-dir", os.path.join(self.tmp.name, "state"), "--proxy-port", "0",
             "--config-port", "0", "--socket", self.sock],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.ready = threading.Event()
        self.proxy_port = None
        self.log = []
        threading.Thread(target=self._read_log, daemon=True).start()
        if not self.ready.wait(30):
            self.stop()
            raise RuntimeError("kelvo-core did not get ready:\n" + "".join(self.log))

    def _read_log(self):
        for raw in self.proc.stderr:
            text = raw.decode(errors="replace")
            self.log.append(text)
            if "kelvo-core ready" in text:
                m = re.search(r"proxy_addr=\S*:(\d+)", text)
                self.proxy_port = int(m.group(1)) if m else None
                self.ready.set()
        self.ready.set()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.tmp.cleanup()


class Ipc:
    """A raw line client of the core's socket."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(10)
        self.s.connect(path)
        self.f = self.s.makefile("rwb")
        self.next_id = 1

    def request(self, method, params=None):
        req = {"id": self.next_id, "method": method}
        if params is not None:
            req["params"] = params
        self.next_id += 1
        try:
            self.f.write((json.dumps(req) + "\n").encode())
            self.f.flush()
            line = self.f.readline()
        except OSError:
            return None
        return json.loads(line) if line else None

    def close(self):
        self.s.close()


class Bridge:
    """kelvo-mcp started as an agent host would, one request at a time."""

    def __init__(self, sock):
        env = dict(os.environ, KELVO_MCP_SOCKET=sock)
        self.p = subprocess.Popen([ARGS.mcp], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next_id = 1

    def tool(self, name, arguments=None):
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        self.p.stdin.write((json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                                        "params": params}) + "\n").encode())
        self.p.stdin.flush()
        self.next_id += 1
        result = json.loads(self.p.stdout.readline())["result"]
        return result["isError"], result["content"][0]["text"]

    def close(self):
        if not self.p.stdin.closed:
            self.p.stdin.close()
        rc = self.p.wait(20)
        self.p.stdout.close()
        return rc

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        self.close()


class AgainstCore(unittest.TestCase):
    def setUp(self):
        probe = Ipc(CORE.sock)
        self.addCleanup(probe.close)
        reply = probe.request("hello", {"protocolVersion": 1, "clientKind": "mcp"})
        self.assertIsNotNone(reply, "kelvo-core closed the connection without answering hello")
        self.hello = reply

    def set_policy(self, enabled):
        app = Ipc(CORE.sock)
        self.addCleanup(app.close)
        hello = app.request("hello", {"protocolVersion": 1})
        reply = app.request("mcp.setPolicy", {"enabled": enabled, "maskCredentials": True})
        self.assertIn("result", reply or {}, f"\"mcp.setPolicy\" failed (hello {hello}, reply {reply})")

    def bridge(self):
        b = Bridge(CORE.sock)
        self.addCleanup(b.kill)
        return b

    def test_hello_as_mcp(self):
        self.assertEqual(self.hello.get("id"), 1)
        result = self.hello.get("result", {})
        self.assertEqual(result.get("acceptedClientKind"), "mcp", self.hello)
        self.assertEqual(result.get("protocolVersion"), 1)
        self.assertEqual(result.get("coreVersion"), "0.1.0")

    def test_mcp_gate_off_then_on(self):
        self.set_policy(False)
        b = self.bridge()
        is_error, text = b.tool("get_capture_status")
        self.assertTrue(is_error)
        self.assertEqual(text, DISABLED)
        # Denied calls never reach the tool: the same answer for every tool.
        self.assertEqual(b.tool("list_flows"), (True, DISABLED))

        self.set_policy(True)
        is_error, text = b.tool("get_capture_status")
        self.assertFalse(is_error, text)
        status = json.loads(text)
        self.assertEqual(status["flow_count"], 0)
        self.assertIsNone(status["oldest_flow_time"])
        if CORE.proxy_port is not None:
            self.assertEqual(status["proxy_port"], CORE.proxy_port)

        self.set_policy(False)
        self.assertEqual(b.tool("get_capture_status"), (True, DISABLED))
        self.assertEqual(b.close(), 0)

    def test_tools_with_access_on(self):
        self.set_policy(True)
        b = self.bridge()
        is_error, text = b.tool("list_flows")
        self.assertFalse(is_error, text)
        self.assertEqual(json.loads(text), {"flows": [], "total_in_store": 0, "truncated": False})

        self.assertEqual(b.tool("get_flow", {"flow_id": 12345}),
                         (True, "Flow not found \u2014 Kelvo keeps the most recent 2000 flows; "
                                "this one may have been evicted."))

        # Page inspection starts off, so every page tool meets that gate first.
        self.assertEqual(b.tool("list_pages"), (True, INSPECTION_OFF))

        is_error, text = b.tool("get_findings")
        self.assertFalse(is_error, text)
        report = json.loads(text)
        self.assertIn("schema_version", report)
        for item in report.get("items", []):
            self.assertIsInstance(item["summary"], str)
            self.assertNotEqual(item["summary"], "")
        self.assertEqual(b.close(), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--mcp", required=True)
    parser.add_argument("--core", required=True)
    ARGS, rest = parser.parse_known_args()
    CORE = Core()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        CORE.stop()
    sys.exit(0 if prog.result.wasSuccessful() else 1)
