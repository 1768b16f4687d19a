#!/usr/bin/env bash
# Memory per idle connection of the recording proxy (kelvo-core), all on 127.0.0.1: the
# service's RSS growth over N connections of each kind, held open and idle, one kind at a time:
#   1. h2c on the proxy port (prior knowledge, SETTINGS exchanged both ways);
#   2. h2 inside an intercepted TLS tunnel (CONNECT, TLS with ALPN "h2", SETTINGS exchanged);
#   3. HTTP/1.1 on the proxy port after one answered request (kept alive);
#   4. the configuration port: freshly connected (nothing sent yet), after one answered HTTP/1.1
#      request (kept alive), and h2c (prior knowledge, SETTINGS exchanged).
#   bench/idle_memory_bench.sh [KELVO_CORE_BINARY] [CONNECTIONS]
# Needs openssl (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-${KELVO_BUILD:-$ROOT/build/test}/kelvo-core/kelvo-core}
N=${2:-1000}
UP_PORT=18291

source "$ROOT/bench/bench_env.sh"
ulimit -n 65536 2>/dev/null || true

echo "$N idle connections of each kind, RSS growth of kelvo-core per connection"
for KIND in h2c h2_tls h1_proxy config_connected config_request config_h2c; do
  bench_core "$BIN" "$KIND"
  CONFIG_PORT=$(sed -n 's/.*config_addr=[^ ]*:\([0-9]*\) .*/\1/p' "$WORK/$KIND.err")
  # Tunnels to this domain are decrypted; no request of this benchmark reaches the upstream.
  BENCH_NO_FRONTEND=1 bench_app_mapping bench.test "$UP_PORT" "$KIND"
  taskset -c "$LOAD" python3 - "$CORE_PID" "$PROXY_PORT" "$CONFIG_PORT" "$WORK/$KIND/ca/ca.crt" "$N" "$KIND" "$UP_PORT" <<'PY'
import socket, ssl, sys, time

pid, proxy, config, ca, n, kind = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6]
UP_PORT = int(sys.argv[7])  # nothing listens there: the request is answered 502
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"

def rss_kib():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def read_frame(s):
    head = b""
    while len(head) < 9:
        got = s.recv(9 - len(head))
        if not got:
            raise OSError("closed")
        head += got
    length = int.from_bytes(head[:3], "big")
    body = b""
    while len(body) < length:
        body += s.recv(length - len(body))
    return head[3], head[4]

def h2_exchange_settings(s):
    s.sendall(PREFACE + SETTINGS)
    # The server's SETTINGS and its ACK of ours, in either order (a WINDOW_UPDATE may come too).
    got_settings = got_ack = False
    while not (got_settings and got_ack):
        kind, flags = read_frame(s)
        if kind == 4 and flags & 1:
            got_ack = True
        elif kind == 4:
            got_settings = True
    s.sendall(SETTINGS_ACK)

def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        got = s.recv(4096)
        if not got:
            raise OSError("closed")
        data += got
    return data

def h2c_to(port):
    def open_one():
        s = socket.create_connection(("127.0.0.1", port))
        h2_exchange_settings(s)
        return s
    return open_one

TLS = ssl.create_default_context(cafile=ca)
TLS.set_alpn_protocols(["h2"])

def h2_tls():
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(b"CONNECT bench.test:443 HTTP/1.1\r\nHost: bench.test:443\r\n\r\n")
    assert read_head(s).startswith(b"HTTP/1.1 200"), "CONNECT refused"
    t = TLS.wrap_socket(s, server_hostname="bench.test")
    assert t.selected_alpn_protocol() == "h2"
    h2_exchange_settings(t)
    return t

def h1_after_request(port, request):
    def open_one():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        head = read_head(s)
        assert head.startswith(b"HTTP/1.1 "), head[:40]
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        rest = head.split(b"\r\n\r\n", 1)[1]
        while len(rest) < length:
            rest += s.recv(length - len(rest))
        return s
    return open_one

def connected(port):
    return lambda: socket.create_connection(("127.0.0.1", port))

def measure(label, open_one):
    # A first round warms the allocator (thread caches, arenas), so the figure is per connection.
    for c in [open_one() for _ in range(50)]:
        c.close()
    time.sleep(1)
    before = rss_kib()
    conns = [open_one() for _ in range(n)]
    time.sleep(1)  # the service has settled into waiting
    after = rss_kib()
    print("  %-56s %6.1f KiB each (RSS %d -> %d KiB)" % (label, (after - before) / n, before, after), flush=True)

KINDS = {
    "h2c": ("h2c on the proxy port", h2c_to(proxy)),
    "h2_tls": ("h2 in an intercepted TLS tunnel", h2_tls),
    "h1_proxy": ("HTTP/1.1 on the proxy port, after one answered request",
                 h1_after_request(proxy, b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % UP_PORT)),
    "config_connected": ("configuration port, connected, nothing sent", connected(config)),
    "config_request": ("configuration port, after one answered request",
                       h1_after_request(config, b"GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")),
    "config_h2c": ("configuration port, h2c", h2c_to(config)),
}
measure(*KINDS[kind])
PY
  kill "$CORE_PID"
  wait "$CORE_PID" 2>/dev/null || true
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
