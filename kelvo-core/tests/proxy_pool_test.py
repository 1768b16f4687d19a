"""Pooled upstream connections through the real binary: a connection that received bytes no
request asked for (plain and TLS origins on 127.0.0.1) never carries another request."""
import http.client
import socket
import ssl
import threading
import time
import unittest

import harness
from proxy_util import CoreWithCert, ok

FORGED = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged"


def answer_body(connection, request):
    """Long enough that what follows it is not read with the head."""
    return (b"c%d-r%d" % (connection, request)).ljust(100000, b".")


class HostileOrigin:
    """A raw HTTP/1.1 origin, TLS with a certificate. Each request on connection C gets the body
    answer_body(C, R) (its R-th); after the first answer of a connection a forged answer follows, in the
    same write (`mode` "long": a body longer than its Content-Length) or 200 ms later ("late")."""

    def __init__(self, mode, certfile=None, keyfile=None):
        self.mode = mode
        self.ctx = None
        if certfile:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(certfile, keyfile)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                s, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(s, self.connections), daemon=True).start()

    def _serve(self, s, number):
        try:
            if self.ctx:
                s = self.ctx.wrap_socket(s, server_side=True)
            buf = b""
            answered = 0
            while True:
                while b"\r\n\r\n" not in buf:
                    more = s.recv(65536)
                    if not more:
                        return
                    buf += more
                head, buf = buf.split(b"\r\n\r\n", 1)
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(buf) < length:
                    buf += s.recv(65536)
                buf = buf[length:]
                answered += 1
                body = answer_body(number, answered)
                answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
                if answered == 1 and self.mode == "long":
                    answer += FORGED
                s.sendall(answer)
                if answered == 1 and self.mode == "late":
                    time.sleep(0.2)
                    s.sendall(FORGED)
        except (OSError, ssl.SSLError):
            pass
        finally:
            s.close()

    def close(self):
        self.listener.close()


class PooledConnections(CoreWithCert):
    def test_a_connection_that_got_unasked_bytes_is_not_reused(self):
        cases = [
            ("plain, late bytes, GET", False, "late", "GET"),
            ("plain, late bytes, POST", False, "late", "POST"),
            ("plain, body past its length, GET", False, "long", "GET"),
            ("tls, late bytes, GET", True, "late", "GET"),
            ("tls, body past its length, GET", True, "long", "GET"),
            ("tls, body past its length, POST", True, "long", "POST"),
        ]
        for name, tls, mode, method in cases:
            with self.subTest(name):
                origin = HostileOrigin(mode, *((self.cert, self.key) if tls else ()))
                try:
                    if tls:
                        # A mapping reaches the TLS origin; its own certificate is taken as it is.
                        ok(self.app.call("mapping.replaceAll", {"mappings": [
                            {"id": "m", "domain": "pool.test", "upstream": "https://127.0.0.1:%d" % origin.port,
                             "tls": {"mode": "insecure"}}]}))
                        url = "http://pool.test/p"
                    else:
                        url = "http://127.0.0.1:%d/p" % origin.port
                    # One client connection: its requests share one pool of upstream connections.
                    client = http.client.HTTPConnection("127.0.0.1", self.core.proxy_port, timeout=20)
                    client.request("GET", url)
                    first = client.getresponse()
                    self.assertEqual(first.read(), answer_body(1, 1))
                    time.sleep(0.5)  # the late bytes have arrived; the connection is still fresh
                    client.request(method, url, body=b"upload" if method == "POST" else None)
                    second = client.getresponse()
                    self.assertEqual((second.status, second.read()[:6]), (200, answer_body(2, 1)[:6]))
                    self.assertEqual(origin.connections, 2)
                    client.close()
                finally:
                    origin.close()


if __name__ == "__main__":
    harness.main()
