"""The breakpoint cases of proxy_breakpoint_test.py over the roads of HTTP/2 clients (inside an
intercepted tunnel by ALPN, and with prior knowledge on the proxy port) to HTTP/1.1 and HTTP/2
origins."""
import harness
from proxy_breakpoint_test import HoldFixture, Holds
from roads import HTTP2_CLIENTS, over

# The table is long: ctest runs it as this many parts side by side (harness --shard).
CTEST_SHARDS = 3

over(HTTP2_CLIENTS, Holds, globals(), base=HoldFixture)

if __name__ == "__main__":
    harness.main()
