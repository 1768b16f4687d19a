"""A hostile HTTP/2 origin for bench/h2_tiny_download_bench.sh, on 127.0.0.1 over TLS (ALPN
"h2"), with Debian's python3-h2: every GET is answered 200 with an endless body of 1-byte DATA
frames, sent as fast as the windows the peer grants let it. python3-h2 runs the connection
(preface, SETTINGS, HPACK, the peer's window updates); the DATA frames are laid out by hand, since
the library's cost per frame would make this origin, not the proxy, the slow side. `sent` counts
the body bytes that went out, over every connection.
"""
import select
import socket
import ssl
import struct
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

TURN = 4096  # bytes of one stream sent at a turn, one frame each


def one_byte_frame(sid):
    return b"\x00\x00\x01\x00\x00" + struct.pack(">I", sid) + b"x"


class FloodOrigin:
    def __init__(self, certfile, keyfile):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(certfile, keyfile)
        self.ctx.set_alpn_protocols(["h2"])
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sent = 0
        self.connections = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            raw, _ = self.sock.accept()
            self.connections += 1
            threading.Thread(target=self._one, args=(raw,), daemon=True).start()

    def _one(self, raw):
        try:
            self._serve(self.ctx.wrap_socket(raw, server_side=True))
        except (OSError, h2.exceptions.ProtocolError):
            pass

    def _serve(self, tls):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        conn.initiate_connection()
        tls.sendall(conn.data_to_send())
        # The windows the peer grants, kept here: the library never sees the hand-made frames.
        conn_window, initial, streams = 65535, 65535, {}
        frames = {}
        while True:
            out, moved = [], 0
            for sid in list(streams):
                n = min(TURN, streams[sid], conn_window)
                if n <= 0:
                    continue
                out.append(frames[sid] * n)
                streams[sid] -= n
                conn_window -= n
                moved += n
            if out:
                tls.sendall(b"".join(out))
                with self.lock:
                    self.sent += moved
            if not tls.pending():
                ready, _, _ = select.select([tls], [], [], 0 if moved else 1.0)
                if not ready:
                    continue
            data = tls.recv(65536)
            if not data:
                return
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    conn.send_headers(ev.stream_id, [(b":status", b"200"), (b"content-type", b"application/octet-stream")])
                    streams[ev.stream_id] = initial
                    frames[ev.stream_id] = one_byte_frame(ev.stream_id)
                elif isinstance(ev, h2.events.WindowUpdated):
                    if ev.stream_id == 0:
                        conn_window += ev.delta
                    elif ev.stream_id in streams:
                        streams[ev.stream_id] += ev.delta
                elif isinstance(ev, h2.events.RemoteSettingsChanged):
                    changed = ev.changed_settings.get(h2.settings.SettingCodes.INITIAL_WINDOW_SIZE)
                    if changed is not None:
                        for sid in streams:
                            streams[sid] += changed.new_value - initial
                        initial = changed.new_value
                elif isinstance(ev, h2.events.StreamReset):
                    streams.pop(ev.stream_id, None)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    return
            pending = conn.data_to_send()
            if pending:
                tls.sendall(pending)
