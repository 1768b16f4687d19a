"""kelvo-mcp over its standard streams: JSON-RPC handling, the golden tool catalogue, the end of
input and output, and the first requests to a fake service."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_core import FakeCore  # noqa: E402

ARGS = None


def run_bridge(stdin_bytes, env_extra=None, timeout=20):
    env = {k: v for k, v in os.environ.items() if k not in ("KELVO_MCP_SOCKET",)}
    env.setdefault("KELVO_MCP_SOCKET", "/nonexistent/kelvo-test.sock")
    env.update(env_extra or {})
    return subprocess.run([ARGS.mcp], input=stdin_bytes, capture_output=True, env=env, timeout=timeout)


def line(obj):
    return (json.dumps(obj) + "\n").encode()


class Stdio(unittest.TestCase):
    def test_golden_tools_list_byte_for_byte(self):
        with open(ARGS.golden, "rb") as f:
            golden = f.read()
        r = run_bridge(b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n')
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, golden)
        self.assertEqual(r.stderr, b"")

    def test_lines_through_the_pipes(self):
        stdin = b"".join([
            b'[{"jsonrpc":"2.0","id":1,"method":"ping"}]\n',
            b"   \t \n",
            b"\n",
            b'\t\t{"jsonrpc":"2.0","id":2,"method":"ping"}\r\n',
            "\u00a0\u3000\n".encode(),
            b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n',
            b'{"jsonrpc":"2.0","id":3,"method":"ping"}\f\n',
            b'{"jsonrpc":"2.0","id":"s","method":"initialize"}\n',
            b'{"jsonrpc":"2.0","id":4,"method":"ping"}',  # no final line feed
        ])
        r = run_bridge(stdin)
        self.assertEqual(r.returncode, 0)
        out = [json.loads(l) for l in r.stdout.decode().splitlines()]
        self.assertEqual(len(out), 5, r.stdout)
        self.assertEqual(out[0], {"error": {"code": -32600, "message": "Invalid Request"},
                                  "id": None, "jsonrpc": "2.0"})
        self.assertEqual(out[1], {"id": 2, "jsonrpc": "2.0", "result": {}})
        self.assertEqual(out[2]["error"]["code"], -32700)
        self.assertIsNone(out[2]["id"])
        self.assertEqual(out[3]["result"]["protocolVersion"], "2025-06-18")
        self.assertEqual(out[4], {"id": 4, "jsonrpc": "2.0", "result": {}})
        self.assertEqual(r.stderr, b"")

    def test_invalid_utf8_is_answered_and_the_bridge_goes_on(self):
        r = run_bridge(b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n'
                       b'{"jsonrpc":"2.0","id":2,"method":"\xff"}\n'
                       b'\x80\n'
                       b'{"jsonrpc":"2.0","id":3,"method":"ping"}\n')
        self.assertEqual(r.returncode, 0)
        parse_error = (b'{"error":{"code":-32700,"message":"parse error: the line is not valid UTF-8"},'
                       b'"id":null,"jsonrpc":"2.0"}\n')
        self.assertEqual(r.stdout, b'{"id":1,"jsonrpc":"2.0","result":{}}\n' + parse_error * 2 +
                         b'{"id":3,"jsonrpc":"2.0","result":{}}\n')

    def test_empty_input_exits_zero_silently(self):
        r = run_bridge(b"")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_closed_output_ends_the_bridge_with_status_zero(self):
        env = dict(os.environ, KELVO_MCP_SOCKET="/nonexistent/kelvo-test.sock")
        p = subprocess.Popen([ARGS.mcp], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        p.stdout.close()  # the host stops reading
        p.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
        p.stdin.flush()
        self.assertEqual(p.wait(timeout=20), 0)
        p.stdin.close()

    def test_tool_call_without_service_is_a_tool_error(self):
        r = run_bridge(line({"jsonrpc": "2.0", "id": 9, "method": "tools/call",
                             "params": {"name": "get_capture_status"}}))
        out = json.loads(r.stdout)
        self.assertEqual(out["result"], {"content": [{"text": "Kelvo is not running. Launch Kelvo to start capturing.",
                                                      "type": "text"}], "isError": True})


class WithFakeService(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kmcp-")
        self.addCleanup(self.tmp.cleanup)

    def start_core(self, path, handler=None):
        core = FakeCore(path, handler)
        self.addCleanup(core.stop)
        return core

    def test_hello_at_start_then_the_tool_request(self):
        def handler(req, conn):
            return [json.dumps({"id": req["id"], "result": {
                "flows": [{"flowId": 1, "seq": 1, "ts": 0, "scheme": "http", "host": "a", "path": "/"}],
                "matchedTotal": 1, "watermark": 1}})]
        core = self.start_core(os.path.join(self.tmp.name, "core.sock"), handler)
        r = run_bridge(line({"jsonrpc": "2.0", "id": "c", "method": "tools/call",
                             "params": {"name": "list_flows", "arguments": {"host": "a"}}}),
                       {"KELVO_MCP_SOCKET": core.path})
        self.assertEqual([l for _, l in core.requests], [
            '{"id":1,"method":"hello","params":{"clientKind":"mcp","protocolVersion":1}}',
            '{"id":2,"method":"flow.list","params":{"host":"a","limit":50,"newestFirst":true}}',
        ])
        out = json.loads(r.stdout)
        self.assertEqual(out["id"], "c")
        doc = json.loads(out["result"]["content"][0]["text"])
        self.assertEqual(doc["flows"][0]["url"], "http://a/")
        self.assertEqual(doc["flows"][0]["time"], "1970-01-01T00:00:00.000Z")

    def test_default_socket_under_home(self):
        home = self.tmp.name + "/"
        core = self.start_core(os.path.join(home, "Library/Application Support/Kelvo/run/core.sock"))
        env = {k: v for k, v in os.environ.items() if k != "KELVO_MCP_SOCKET"}
        env["HOME"] = home
        r = subprocess.run([ARGS.mcp], input=b"", capture_output=True, env=env, timeout=20)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(core.wait_requests(1))
        self.assertIn('"method":"hello"', core.requests[0][1])

    def test_service_restart_between_calls_is_not_seen(self):
        core = self.start_core(os.path.join(self.tmp.name, "core.sock"),
                               lambda req, conn: [json.dumps({"id": req["id"], "result": {"flowCount": conn}})])
        env = dict(os.environ, KELVO_MCP_SOCKET=core.path)
        p = subprocess.Popen([ARGS.mcp], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.addCleanup(p.kill)
        call = line({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "get_capture_status"}})
        p.stdin.write(call)
        p.stdin.flush()
        first = json.loads(json.loads(p.stdout.readline())["result"]["content"][0]["text"])
        core.close_connections()
        p.stdin.write(call)
        p.stdin.flush()
        second = json.loads(p.stdout.readline())["result"]
        self.assertFalse(second["isError"])
        self.assertEqual((first["flow_count"], json.loads(second["content"][0]["text"])["flow_count"]), (0, 1))
        p.stdin.close()
        self.assertEqual(p.wait(timeout=20), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--mcp", required=True)
    parser.add_argument("--golden", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
