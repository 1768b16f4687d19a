"""The roads a request takes through the proxy, as a table: which HTTP version the client speaks
and which the origin answers in, for the rule, breakpoint and resend tests to run each case over.

Clients: curl through the plain proxy (HTTP/1.1), curl inside an intercepted CONNECT tunnel
(HTTP/1.1, or HTTP/2 by ALPN "h2"), and curl speaking HTTP/2 with prior knowledge to the proxy
port, the origin named in ":authority". Origins: Python HTTP/1.1 servers (plain and TLS) and the
HTTP/2-only TLS server of h2_upstream. A plain client reaches the HTTP/2 origin through a host
mapping ("h2.origin.test" to "https://localhost:<port>"); a tunnel reaches each TLS origin as
"localhost", whose self-signed certificate the mapping pins. Everything is on 127.0.0.1.
"""
from h2_upstream import H2Upstream
from proxy_util import CoreWithCert, Upstream, cert_sha256, curl, ok, send

MAPPED_ORIGIN = "h2.origin.test"


class Road:
    """One (client, origin) pair. `host` is what the proxy sees as the request's host, for rules."""

    def __init__(self, name, client, origin):
        self.name, self.client, self.origin = name, client, origin

    def bind(self, test):
        """Gives the road the ports and files of one test's fixture."""
        self.test = test
        port = {"h1": test.origins.h1.port, "h1 tls": test.origins.h1_tls.port, "h2": test.origins.h2.port}
        if self.client == "plain" or self.client == "h2c":
            self.host, self.port = ("127.0.0.1", port["h1"]) if self.origin == "h1" else (MAPPED_ORIGIN, None)
        else:
            self.host, self.port = "localhost", port["h1 tls" if self.origin == "h1" else "h2"]
        return self

    @property
    def authority(self):
        return self.host if self.port is None else "%s:%d" % (self.host, self.port)

    @property
    def scheme(self):
        return "https" if self.client.startswith("tunnel") else "http"

    def url(self, path, host=None):
        """The URL the client asks for; another host (map-local) is taken with the default port."""
        return "%s://%s%s" % (self.scheme, host or self.authority, path)

    def get(self, path, *args, host=None, timeout=30):
        """curl along the road; returns proxy_util.CurlResult."""
        t = self.test
        if self.client == "h2c":
            return curl(None, "http://127.0.0.1:%d%s" % (t.core.proxy_port, path), "--http2-prior-knowledge",
                        "-H", "Host: " + (host or self.authority), *args, timeout=timeout)
        extra = {"plain": [], "tunnel h1": ["--http1.1", "--cacert", t.ca],
                 "tunnel h2": ["--http2", "--cacert", t.ca]}[self.client]
        return curl(t.core.proxy_port, self.url(path, host), *extra, *args, timeout=timeout)

    @property
    def seen(self):
        """What the road's origin received, as proxy_util.Upstream keeps it."""
        o = self.test.origins
        return {"h1": o.h1_tls.seen if self.client.startswith("tunnel") else o.h1.seen, "h2": o.h2.seen}[self.origin]

    @property
    def client_version(self):
        """As curl shows it in the answer's status line."""
        return "HTTP/1.1" if self.client in ("plain", "tunnel h1") else "HTTP/2"

    @property
    def origin_version(self):
        return "HTTP/1.1" if self.origin == "h1" else "HTTP/2.0"


# (name, client, origin). WebSocket relays are not here: the proxy offers no WebSocket over
# HTTP/2 to clients, and upgrades go upstream over HTTP/1.1 only.
ROADS = [
    ("h1_to_h1", "plain", "h1"),
    ("h1_to_h2", "plain", "h2"),
    ("h1_tunnel_to_h2", "tunnel h1", "h2"),
    ("h2_to_h1", "tunnel h2", "h1"),
    ("h2_to_h2", "tunnel h2", "h2"),
    ("h2c_to_h1", "h2c", "h1"),
    ("h2c_to_h2", "h2c", "h2"),
]

# The same roads by the version the client speaks, for tables that take long enough to be run
# as two files.
HTTP1_CLIENTS = [r for r in ROADS if r[1] in ("plain", "tunnel h1")]
HTTP2_CLIENTS = [r for r in ROADS if r[1] not in ("plain", "tunnel h1")]

# Map-local answers without an origin: one road per kind of client.
CLIENTS = [r for r in ROADS if r[2] == "h1"] + [("h1_tunnel", "tunnel h1", "h1")]


class Origins:
    """An HTTP/1.1 origin in plain text and one in TLS, and an HTTP/2 origin, all answering the
    same routes; unknown paths answer 200 "hello" (text/plain)."""

    def __init__(self, cert, key):
        self.h1 = Upstream()
        self.h1_tls = Upstream(certfile=cert, keyfile=key)
        self.h1_tls.routes = self.h1.routes
        self.h2 = H2Upstream(cert, key)
        self.answer(None, 200, [("Content-Type", "text/plain")], b"hello")

    def answer(self, path, status, headers, body):
        """Every origin answers `path` with this status, these headers and this body."""
        if path is not None:  # the HTTP/1.1 origins answer unknown paths so already
            self.h1.routes[path] = lambda h: send(h, status, body, headers)
        lower = [(k.lower(), v) for k, v in headers]
        self.h2.routes[path] = lambda conn, sid: conn.respond(sid, lower, body, status=status)

    def route(self, path, h1, h2):
        """`path` answered by h1(handler) on the HTTP/1.1 origins and h2(connection, stream id)."""
        self.h1.routes[path] = h1
        self.h2.routes[path] = h2

    def close(self):
        for o in (self.h1, self.h1_tls, self.h2):
            o.close()


class RoadTest(CoreWithCert):
    """A fresh core, an app client and the origins per test, set up for `road` (the classes that
    `over` makes): tunnels to localhost and mapped.test are intercepted and the h2 host
    is mapped. A test that replaces the mappings keeps `road_mappings()` among them."""
    road = None

    def setUp(self):
        super().setUp()
        self.origins = Origins(self.cert, self.key)
        self.road.bind(self)
        ok(self.app.call("decrypt.replaceAll", {"hosts": ["localhost", "mapped.test"]}))
        ok(self.app.call("mapping.replaceAll", {"mappings": self.road_mappings()}))

    def tearDown(self):
        self.origins.close()
        super().tearDown()

    def road_mappings(self):
        return [{"id": "origin", "domain": MAPPED_ORIGIN, "upstream": "https://localhost:%d" % self.origins.h2.port,
                 "tls": {"mode": "pin", "pinnedCertSha256": cert_sha256(self.cert)}}]


def over(table, tests, namespace, base=None):
    """One test class per road of `table`: the mixin `tests` (its test_ methods) over `base` (a
    RoadTest), named after the road, put in `namespace` for unittest to find."""
    for name, client, origin in table:
        cls = type("%s_%s" % (tests.__name__, name), (tests, base or RoadTest), {"road": Road(name, client, origin)})
        cls.__qualname__ = cls.__name__
        cls.__module__ = namespace["__name__"]
        namespace[cls.__name__] = cls
