#!/usr/bin/python3
"""WebSocket relay through the real binary: ws through the plain proxy and inside an intercepted
tunnel, wss through an intercepted tunnel to a python3-websockets echo upstream, every message recorded on the flow of
its upgrade, paused recording, refused and failed upgrades, limits and protocol errors.

Runs with Debian's /usr/bin/python3 (python3-websockets)."""
import json
import socket
import struct
import unittest

import h2.connection
import h2.events
import h2.settings

import harness
from proxy_util import CoreWithCert, Upstream, send, began, completed, notification_for, ok, self_signed, cert_sha256, \
    closed_port, tls_tunnel
from ws_util import RawClient, EchoUpstream, MuteUpstream, frame, TEXT, BINARY, CLOSE, PING, PONG

CONT = 0


class WebSocketRelay(CoreWithCert):
    def ws_messages(self, flow_id, n):
        return [notification_for(self.app, "flow.wsMessage", flow_id) for _ in range(n)]

    def exchange(self, c, flow_id):
        """Text, binary, ping and a 1 MiB message echoed; returns the records of the flow."""
        c.send(TEXT, "héllo".encode())
        self.assertEqual(c.recv_message(), (TEXT, "héllo".encode()))
        c.send(BINARY, b"\x00\x01\x02\x03\x04")
        self.assertEqual(c.recv_message(), (BINARY, b"\x00\x01\x02\x03\x04"))
        c.send(PING, b"hi")
        # The proxy answers the ping itself and passes on the upstream's answer as well.
        self.assertEqual(c.recv_frame(), (PONG, True, b"hi"))
        self.assertEqual(c.recv_frame(), (PONG, True, b"hi"))
        big = bytes(range(256)) * 4096
        c.send(BINARY, big)
        self.assertEqual(c.recv_message(), (BINARY, big))
        c.send(CLOSE, struct.pack("!H", 1000) + b"bye")
        self.assertEqual(c.close_code(), 1000)
        return self.ws_messages(flow_id, 10)

    def check_records(self, msgs):
        self.assertEqual([list(m) for m in msgs], [["seq", "flowId", "dir", "preview", "size"]] * 10)
        self.assertEqual([(m["dir"], m["preview"], m["size"]) for m in msgs], [
            ("c2s", "héllo", 6), ("s2c", "héllo", 6),
            ("c2s", "<5 bytes>", 5), ("s2c", "<5 bytes>", 5),
            ("c2s", "<ping 6869>", 0), ("s2c", "<pong 6869>", 0),
            ("c2s", "<1048576 bytes>", 1048576), ("s2c", "<1048576 bytes>", 1048576),
            ("c2s", "<close 1000 bye>", 0), ("s2c", "<close 1000 bye>", 0)])
        seqs = [m["seq"] for m in msgs]
        self.assertEqual(seqs, sorted(seqs))

    def test_ws_through_the_plain_proxy(self):
        with EchoUpstream() as up:
            c = RawClient(self.core.proxy_port, "127.0.0.1", up.port, "/chat?room=1", protocols=["v9", "superchat"],
                          extra_headers=[("Sec-WebSocket-Extensions", "permessage-deflate")])
            self.assertEqual((c.status, c.headers.get("sec-websocket-protocol")), (101, "superchat"))
            self.assertNotIn("sec-websocket-extensions", c.headers)
            b = began(self.app)
            self.assertEqual((b["scheme"], b["host"], b["path"]), ("http", "127.0.0.1", "/chat?room=1"))
            msgs = self.exchange(c, b["flowId"])
            done = completed(self.app, b["flowId"])
            self.assertEqual((done["status"], done["httpVersion"], done["error"]), (101, "HTTP/1.1", None))
            self.assertLess(done["seq"], msgs[0]["seq"])  # completed by the first message, before it
            self.check_records(msgs)
            seen = up.seen_headers[0]
            self.assertEqual((seen["sec-websocket-protocol"], seen["sec-websocket-key"]),
                             ("v9, superchat", c.key))
            self.assertNotIn("sec-websocket-extensions", seen)
            # The echo server notes the close once its TCP connection ends, after the reply.
            self.assertTrue(harness.wait_until(lambda: up.closes))
            self.assertEqual(up.closes, [(1000, "bye")])
            (listed,) = ok(self.app.call("flow.list", {}))["flows"]
            self.assertEqual((listed["status"], listed["seq"], listed["completed"]), (101, msgs[-1]["seq"], True))
            c.close()

    def test_wss_through_an_intercepted_tunnel(self):
        with EchoUpstream(certfile=self.cert, keyfile=self.key) as up:
            ok(self.app.call("decrypt.replaceAll", {"hosts": ["localhost"]}))
            cases = [("pinned", cert_sha256(self.cert), 101), ("wrong pin", "00" * 32, 502)]
            for name, pin, status in cases:
                with self.subTest(name):
                    ok(self.app.call("mapping.replaceAll", {"mappings": [
                        {"id": "m0", "domain": "unused.test", "upstream": "https://localhost:%d" % up.port,
                         "tls": {"mode": "pin", "pinnedCertSha256": pin}}]}))
                    c = RawClient(self.core.proxy_port, "localhost", up.port, "/secure", tls_ca=self.ca,
                                  protocols=["chat"])
                    self.assertEqual(c.status, status)
                    b = began(self.app)
                    self.assertEqual((b["scheme"], b["host"], b["path"]), ("https", "localhost", "/secure"))
                    if status == 502:
                        self.assertIn(b"pin", c.read_body())
                        self.assertEqual(completed(self.app, b["flowId"])["error"]["code"], "pin_mismatch")
                        continue
                    self.assertEqual(c.headers.get("sec-websocket-protocol"), "chat")
                    self.check_records(self.exchange(c, b["flowId"]))
                    c.close()

    def test_ws_inside_an_intercepted_plain_tunnel(self):
        with EchoUpstream() as up:
            ok(self.app.call("decrypt.replaceAll", {"hosts": ["127.0.0.1"]}))
            c = RawClient(self.core.proxy_port, "127.0.0.1", up.port, "/inside", tunnel=True)
            self.assertEqual(c.status, 101)
            b = began(self.app)
            self.assertEqual((b["scheme"], b["host"], b["path"]), ("http", "127.0.0.1", "/inside"))
            c.send(TEXT, b"in the tunnel")
            self.assertEqual(c.recv_message(), (TEXT, b"in the tunnel"))
            self.assertEqual(completed(self.app, b["flowId"])["status"], 101)
            self.assertEqual([m["preview"] for m in self.ws_messages(b["flowId"], 2)], ["in the tunnel"] * 2)
            c.close()

    def flow_lines(self, flow_id, n):
        """The next n notifications of a flow, in the order they came."""
        lines = [m for m in self.app.notifications if m["params"].get("flowId") == flow_id]
        for m in lines:
            self.app.notifications.remove(m)
        while len(lines) < n:
            msg = self.app.read_message(10)
            self.assertIsNotNone(msg)
            if "id" in msg:
                self.app._replies[msg["id"]] = msg
            elif msg["params"].get("flowId") == flow_id:
                lines.append(msg)
            else:
                self.app.notifications.append(msg)
        return lines

    def test_both_directions_at_once_keep_the_order_of_the_records(self):
        # Sent without waiting for the echoes, so that both directions relay at the same time.
        with EchoUpstream() as up:
            c = RawClient(self.core.proxy_port, "127.0.0.1", up.port, "/pipelined")
            flow = began(self.app)["flowId"]
            texts = [b"m%d" % i for i in range(50)]
            for t in texts:
                c.send(TEXT, t)
            for t in texts:
                self.assertEqual(c.recv_message(), (TEXT, t))
            lines = self.flow_lines(flow, 101)
            self.assertEqual([m["method"] for m in lines], ["flow.completed"] + ["flow.wsMessage"] * 100)
            seqs = [m["params"]["seq"] for m in lines]
            self.assertEqual(seqs, sorted(set(seqs)))
            for d in ("c2s", "s2c"):
                self.assertEqual([m["params"]["preview"] for m in lines[1:] if m["params"]["dir"] == d],
                                 [t.decode() for t in texts])
            c.close()

    def test_paused_recording(self):
        with EchoUpstream() as up:
            before = RawClient(self.core.proxy_port, "127.0.0.1", up.port, "/before")
            flow = began(self.app)["flowId"]
            ok(self.app.call("flow.setPaused", {"paused": True}))
            during = RawClient(self.core.proxy_port, "127.0.0.1", up.port, "/during")
            for c in (before, during):
                c.send(TEXT, b"x")
                self.assertEqual(c.recv_message(), (TEXT, b"x"))
            # The upgrade recorded before the pause still completes; no message is recorded.
            self.assertEqual(completed(self.app, flow)["status"], 101)
            ok(self.app.call("flow.setPaused", {"paused": False}))
            for c in (before, during):
                c.send(TEXT, b"y")
                self.assertEqual(c.recv_message(), (TEXT, b"y"))
            # After the pause the earlier upgrade's messages are recorded again; the one made while
            # paused never is.
            self.assertEqual([m["preview"] for m in self.ws_messages(flow, 2)], ["y", "y"])
            listed = ok(self.app.call("flow.list", {}))["flows"]
            self.assertEqual([f["path"] for f in listed], ["/before"])
            self.assertFalse([n for n in self.app.notifications if n["params"].get("flowId") not in (None, flow)])
            for c in (before, during):
                c.close()

    def test_refused_and_failed_upgrades(self):
        def refuse(h):
            send(h, 403, b"no sockets here", [("Content-Type", "text/plain")])

        with Upstream({"/ws": refuse}) as http_up:
            cases = [("refused", http_up.port, 403, None), ("no upstream", closed_port(), 502, "upstream_unreachable")]
            for name, port, status, code in cases:
                with self.subTest(name):
                    c = RawClient(self.core.proxy_port, "127.0.0.1", port, "/ws")
                    self.assertEqual(c.status, status)
                    body = c.read_body()
                    b = began(self.app)
                    done = completed(self.app, b["flowId"])
                    if code is None:
                        self.assertEqual(done["status"], status)
                        self.assertEqual(body, b"no sockets here")
                        self.assertIsNone(done["error"])
                    else:
                        self.assertEqual(done["error"]["code"], code)
                    c.close()

    def open_sockets(self, port, n, path):
        """n accepted upgrades, each with the id of its flow."""
        out = []
        for _ in range(n):
            c = RawClient(self.core.proxy_port, "127.0.0.1", port, path)
            self.assertEqual(c.status, 101)
            out.append((c, began(self.app)["flowId"]))
        return out

    def test_every_socket_of_many_open_at_once_is_recorded(self):
        with EchoUpstream() as up:
            sockets = self.open_sockets(up.port, 1100, "/many")
            for i in (0, -1):
                c, flow = sockets[i]
                with self.subTest(socket=i):
                    c.send(TEXT, b"socket %d" % i)
                    self.assertEqual(c.recv_message(), (TEXT, b"socket %d" % i))
                    done = completed(self.app, flow)
                    self.assertEqual((done["status"], done["error"]), (101, None))
                    self.assertEqual([(m["dir"], m["preview"]) for m in self.ws_messages(flow, 2)],
                                     [("c2s", "socket %d" % i), ("s2c", "socket %d" % i)])
            for c, _ in sockets:
                c.close()

    def test_a_kept_socket_stays_recorded_while_many_others_open_and_close(self):
        # The others' clients hang up at once, but their relays live on: their upstream never
        # answers the close.
        with EchoUpstream() as up, MuteUpstream() as mute:
            (kept, flow), = self.open_sockets(up.port, 1, "/kept")
            for _ in range(1100):
                (c, _), = self.open_sockets(mute.port, 1, "/brief")
                c.close()
            kept.send(TEXT, b"still here")
            self.assertEqual(kept.recv_message(), (TEXT, b"still here"))
            self.assertEqual(completed(self.app, flow)["status"], 101)
            self.assertEqual([m["preview"] for m in self.ws_messages(flow, 2)], ["still here"] * 2)
            kept.close()

    def test_a_stop_cuts_an_open_relay_and_waits_for_its_end(self):
        # The relay runs apart from the connection that asked for it, and the stop still counts it.
        with EchoUpstream() as up:
            c = RawClient(self.core.proxy_port, "127.0.0.1", up.port, "/kept")
            self.assertEqual(c.status, 101)
            c.send(TEXT, b"before the stop")
            self.assertEqual(c.recv_message(), (TEXT, b"before the stop"))
            self.core.interrupt()
            self.assertIsNone(c.close_code())  # cut: the end of the stream, within the client's limit
            self.assertEqual(self.core.wait(15), 0)
            self.assertTrue(harness.wait_until(lambda: up.closes))
            c.close()

    def test_upstream_that_drops_mid_message(self):
        with EchoUpstream() as up:
            c = RawClient(self.core.proxy_port, "127.0.0.1", up.port, "/drop")
            flow = began(self.app)["flowId"]
            c.send(TEXT, b"go")
            self.assertEqual(c.close_code(), 1001)
            self.assertEqual(completed(self.app, flow)["status"], 101)
            self.assertEqual([m["dir"] for m in self.ws_messages(flow, 1)], ["c2s"])
            c.close()

    def test_bad_frames_close_both_sides(self):
        sixteen = b"z" * (16 << 20)
        cases = [
            ("unmasked client frame", frame(TEXT, b"abc", mask=False), 1002),
            ("bad opcode", frame(3, b"abc"), 1002),
            ("invalid UTF-8 text", frame(TEXT, b"\xff\xfe"), 1007),
            ("frame over 16 MiB", frame(BINARY, b"", length=(16 << 20) + 1), 1009),
            ("message over 64 MiB", b"".join([frame(BINARY, sixteen, fin=False)] +
                                             [frame(CONT, sixteen, fin=False)] * 3 + [frame(CONT, b"!")]), 1009),
        ]
        with EchoUpstream() as up:
            for i, (name, data, code) in enumerate(cases):
                with self.subTest(name):
                    c = RawClient(self.core.proxy_port, "127.0.0.1", up.port, "/bad")
                    flow = began(self.app)["flowId"]
                    c.send(TEXT, b"ok")
                    self.assertEqual(c.recv_message(), (TEXT, b"ok"))
                    try:
                        c.send_raw(data)
                    except ConnectionError:
                        pass  # the proxy may close before it has read it all
                    self.assertEqual(c.close_code(), code)
                    self.assertTrue(harness.wait_until(lambda: len(up.closes) == i + 1))
                    self.assertEqual(up.closes[i][0], code)
                    self.assertEqual(completed(self.app, flow)["status"], 101)
                    # The bad frame is no message; the upstream's answer to the close is one.
                    self.assertEqual([(m["dir"], m["preview"]) for m in self.ws_messages(flow, 3)],
                                     [("c2s", "ok"), ("s2c", "ok"), ("s2c", "<close %d>" % code)])
                    c.close()
            # Each flow completed once: no second completion arrived.
            stray = [n for n in self.app.notifications if n["method"] in ("flow.completed", "flow.wsMessage")]
            self.assertEqual(stray, [])


class NoWebSocketOverHttp2(CoreWithCert):
    def test_http2_clients_are_not_offered_websockets(self):
        # The relays above are all the WebSocket roads there are: an HTTP/2 client, in a tunnel
        # or with prior knowledge, is never offered the extended CONNECT, so it opens its
        # WebSockets over HTTP/1.1; and upgrades go upstream over HTTP/1.1 only.
        ok(self.app.call("decrypt.replaceAll", {"hosts": ["localhost"]}))
        tunnel = tls_tunnel(self.core.proxy_port, "localhost:%d" % closed_port(), self.ca, ["h2"])
        self.assertEqual(tunnel.selected_alpn_protocol(), "h2")
        prior = socket.create_connection(("127.0.0.1", self.core.proxy_port), timeout=10)
        for name, s in (("tunnel", tunnel), ("prior knowledge", prior)):
            with self.subTest(name):
                conn = h2.connection.H2Connection()
                conn.initiate_connection()
                s.sendall(conn.data_to_send())
                settings = None
                while settings is None:
                    data = s.recv(65536)
                    self.assertTrue(data)
                    for e in conn.receive_data(data):
                        if isinstance(e, h2.events.RemoteSettingsChanged):
                            settings = {k: v.new_value for k, v in e.changed_settings.items()}
                self.assertIn(settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL, 0), (0, None))
                s.close()


if __name__ == "__main__":
    harness.main()
