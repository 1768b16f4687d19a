"""The socket's connection server against the real binary: line limit, queue limits, lag
close, notifications for app connections only, and shutdown with its reply."""
import json
import socket
import threading

import unittest

import harness
from harness import Core, LineClient, wait_until

MAX_LINE = 8388608


class SilentUpstream:
    """A TCP server on 127.0.0.1 that accepts and never answers, so "upstream.probe" keeps
    its connection's dispatch busy until release() closes the accepted socket."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def release(self):
        for c in self.accepted:
            c.close()

    def close(self):
        self.release()
        self.listener.close()


def line_of(n, id=1):
    """A request line of exactly n bytes (without its newline)."""
    head = '{"id":%d,"method":"status.get","params":null,"pad":"' % id
    tail = '"}'
    return (head + "x" * (n - len(head) - len(tail)) + tail).encode()


class IpcServerTest(unittest.TestCase):
    def setUp(self):
        self.core = Core()

    def tearDown(self):
        self.core.stop()

    def warned(self, text, timeout=10):
        return wait_until(lambda: any(text in l for l in self.core.stderr_lines), timeout)

    def busy(self, client):
        """Starts a dispatch on `client` that waits until the returned upstream is released."""
        up = SilentUpstream()
        self.addCleanup(up.close)
        id = client.request("upstream.probe", {"host": "127.0.0.1", "port": up.port})
        self.assertTrue(wait_until(lambda: up.accepted), "probe never connected")
        return up, id

    def test_line_limit(self):
        c = LineClient(self.core.socket_path, timeout=30)
        c.send_raw(line_of(MAX_LINE, 1) + b"\n")
        self.assertIn("result", c.wait_reply(1))
        c.send_raw(line_of(MAX_LINE + 1, 2) + b"\n")
        self.assertIsNone(c.read_line())
        self.assertTrue(self.warned("ipc read error, closing connection: max line length exceeded"))
        self.assertIn("result", self.core.client().call("status.get"))

    def test_crlf_blank_lines_bad_json_and_bad_utf8(self):
        c = self.core.client()
        c.send_raw(b'\r\n   \n{"id":5,"method":"status.get"}\r\n{\n')
        self.assertIn("result", c.wait_reply(5))
        bad = c.wait_reply(0)
        self.assertEqual(bad["error"]["code"], "bad_request")
        c.send_raw(b'{"id":6,"method":"status.get","params":"\xff"}\n')
        self.assertIsNone(c.read_line())
        self.assertTrue(self.warned("ipc read error, closing connection: Unable to decode input as UTF8"))
        self.assertIn("result", self.core.client().call("status.get"))

    def assert_closed_without_reply(self, client, timeout=5):
        """The server ends the connection without writing anything more (the dispatch in
        progress still runs, its reply is not written)."""
        try:
            self.assertIsNone(client.read_line(timeout))
        except ConnectionResetError:
            pass  # unread request bytes were still queued when the server closed

    def test_request_queue_full(self):
        c = self.core.client("app")
        up, _ = self.busy(c)
        c.send_raw(b'{"id":9,"method":"status.get"}\n' * 1025)
        self.assertTrue(self.warned("ipc request queue full, closing connection"))
        self.assert_closed_without_reply(c)  # at once, not when the probe ends
        up.release()
        self.assertIn("result", self.core.client().call("status.get"))

    def test_requests_queued_behind_a_long_dispatch_all_get_replies(self):
        c = LineClient(self.core.socket_path, timeout=30)
        up, probe_id = self.busy(c)
        c.send_raw(b"".join(b'{"id":%d,"method":"status.get"}\n' % (100 + i) for i in range(1024)))
        up.release()
        self.assertEqual(c.read_message()["id"], probe_id)
        ids = [c.read_message()["id"] for _ in range(1024)]
        self.assertEqual(ids, list(range(100, 1124)))
        self.assertIn("result", c.call("status.get"))
        self.assertFalse(any("control lane full" in l for l in self.core.stderr_lines))

    def test_request_queue_byte_budget(self):
        c = LineClient(self.core.socket_path, timeout=30)
        self.busy(c)
        big = line_of(6 * 1024 * 1024, 9) + b"\n"
        c.send_raw(big * 2)
        self.assertFalse(any("byte budget" in l for l in self.core.stderr_lines))
        try:
            c.send_raw(big)
        except OSError:
            pass
        self.assertTrue(self.warned("ipc request queue byte budget exceeded, closing connection"))
        self.assert_closed_without_reply(c)
        self.assertIn("result", self.core.client().call("status.get"))

    def flood_clears(self, n, batch=500):
        """Emits n "flow.cleared" notifications from a connection that gets none itself."""
        f = self.core.client()
        sent = 0
        while sent < n:
            k = min(batch, n - sent)
            ids = [f.request("flow.clear") for _ in range(k)]
            for i in ids:
                self.assertIn("result", f.wait_reply(i))
            sent += k
        f.close()

    def flood_status(self, n, batch=500):
        """Emits n "status.changed" notifications (each a few KiB: the status carries the CA)
        from a connection that gets none itself, by pushing profiles that differ each time."""
        f = self.core.client()
        sent = 0
        while sent < n:
            k = min(batch, n - sent)
            ids = [f.request("profile.update", {"mobileconfigB64": "", "pac": "pac %d" % (sent + i)})
                   for i in range(k)]
            for i in ids:
                self.assertIn("result", f.wait_reply(i))
            sent += k
        f.close()

    def test_app_connection_is_closed_only_past_the_event_bus(self):
        # Lines that wait during a long dispatch are all delivered after its reply, up to what
        # the event bus keeps (4096); past it the connection is closed for resync. The lines
        # are large enough to keep the writer busy while the client reads.
        cases = [(2100, None), (4000, None), (4096, None), (4097, 1), (5000, 904)]
        for waiting, lost in cases:
            with self.subTest(waiting=waiting):
                before = len(self.core.stderr_lines)
                app = self.core.client("app")
                up, probe_id = self.busy(app)
                self.flood_status(waiting)
                up.release()
                self.assertEqual(app.read_message(timeout=30)["id"], probe_id)
                if lost is None:
                    for _ in range(waiting):
                        m = app.read_message(timeout=30)
                        self.assertIsNotNone(m, [l for l in self.core.stderr_lines[before:] if "closing" in l])
                        self.assertEqual(m["method"], "status.changed")
                    self.assertIn("result", app.call("status.get"))
                    self.assertFalse(any("closing" in l for l in self.core.stderr_lines[before:]))
                else:
                    self.assertIsNone(app.read_line(timeout=30), "no event may follow the reply")
                    lagged = lambda: [l for l in self.core.stderr_lines[before:] if "ipc client lagged (" in l]
                    self.assertTrue(wait_until(lagged))
                    lagged = lagged()
                    self.assertIn("ipc client lagged (%d events), closing for resync" % lost, lagged[0])
                app.close()
                up.close()

    def test_mcp_connection_does_not_lag(self):
        mcp = self.core.client("mcp")
        self.core.client().call("mcp.setPolicy", {"enabled": True, "maskCredentials": True})
        up, probe_id = self.busy(self.core.client())  # keeps nothing busy on mcp itself
        self.flood_clears(4200)
        self.assertIn("result", mcp.call("mcp.status"))
        self.assertEqual(mcp.notifications, [])

    def test_notifications_reach_app_connections_only(self):
        app = self.core.client("app")
        mcp = self.core.client("mcp")
        plain = self.core.client()
        self.core.client().call("flow.clear")
        self.assertEqual(app.wait_notification("flow.cleared"), {"method": "flow.cleared", "params": {}})
        for c in (mcp, plain):
            self.assertIn("id", c.call("hello", [1]))
            self.assertEqual(c.notifications, [])

    def test_client_that_never_reads_is_closed(self):
        # Its socket full, the lines wait on the event bus until it has lost some.
        idle = self.core.client("app")
        self.flood_clears(40000)
        self.assertTrue(self.warned("closing for resync", timeout=30))
        self.assertIn("result", self.core.client().call("status.get"))
        idle.close()

    def test_slow_reader_gets_every_line_whole_once_it_reads(self):
        # Replies and events pile up behind a socket the client does not read, so lines are
        # cut where the socket stops taking them; each must still arrive whole, once.
        app = self.core.client("app")
        ids = []
        for _ in range(3):
            self.flood_clears(300, batch=1)  # one event per write: the socket fills sooner
            ids += [app.request("status.get") for _ in range(30)]
        lines = []
        while len(lines) < len(ids) + 900:
            lines.append(json.loads(app.read_line()))
        self.assertEqual([m["id"] for m in lines if "id" in m], ids)
        self.assertEqual([m for m in lines if "id" not in m], [{"method": "flow.cleared", "params": {}}] * 900)
        self.assertIn("result", app.call("status.get"))

    def test_shutdown_replies_then_every_connection_closes(self):
        other = self.core.client("app")
        caller = self.core.client("app")
        id = caller.request("core.shutdown")
        self.assertEqual(caller.wait_reply(id), {"id": id, "result": {}})
        for c in (caller, other):
            with self.assertRaises(EOFError):
                while True:
                    c.wait_notification("never.sent")
        self.assertEqual(self.core.wait(10), 0)


if __name__ == "__main__":
    harness.main()
