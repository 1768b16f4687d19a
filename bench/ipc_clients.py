"""Socket clients for the IPC benchmarks (standard library only), one role per call:

  read SOCKET SECS          an app client that reads as fast as it can; prints
                            "lines N secs S eof 0|1" (eof 1: the service closed it)
  flood SOCKET SECS         a plain client that pipelines "flow.clear" (one event each); prints
                            "replies N"
  idle SOCKET N             N app clients that say hello and never read again; prints "ready",
                            then holds them until its standard input ends
  get PROXY_PORT URL N      N keep-alive GETs of URL through the proxy, one after the other;
                            prints the seconds they took
"""
import http.client
import json
import select
import socket
import sys
import time


def connect(path, kind=None):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    if kind:
        hello = {"id": 1, "method": "hello", "params": {"protocolVersion": 1, "clientKind": kind}}
        s.sendall((json.dumps(hello) + "\n").encode())
        buf = b""
        while b"\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("closed before the hello reply")
            buf += chunk
    return s


def read(path, secs):
    s = connect(path, "app")
    buf = bytearray(1 << 20)  # recv_into: a fresh 1 MiB bytes object per read is slow
    view = memoryview(buf)
    lines, eof = 0, 0
    start = time.monotonic()
    end = start + secs
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([s], [], [], left)
        if not r:
            continue
        n = s.recv_into(buf)
        if not n:
            eof = 1
            break
        lines += view[:n].tobytes().count(b"\n")
    print("lines %d secs %.3f eof %d" % (lines, time.monotonic() - start, eof), flush=True)


def flood(path, secs, window=512):
    s = connect(path)
    batch = b'{"id":2,"method":"flow.clear"}\n' * window
    replies = 0
    end = time.monotonic() + secs
    while time.monotonic() < end:
        s.sendall(batch)
        want = replies + window
        while replies < want:
            chunk = s.recv(65536)
            if not chunk:
                print("replies %d" % replies, flush=True)
                return
            replies += chunk.count(b"\n")
    print("replies %d" % replies, flush=True)


def idle(path, n):
    held = [connect(path, "app") for _ in range(n)]
    print("ready", flush=True)
    sys.stdin.read()
    del held


def get(port, url, n):
    c = http.client.HTTPConnection("127.0.0.1", port)
    start = time.monotonic()
    for _ in range(n):
        c.request("GET", url)
        c.getresponse().read()
    print("%.3f" % (time.monotonic() - start), flush=True)


if __name__ == "__main__":
    role, args = sys.argv[1], sys.argv[2:]
    if role == "read":
        read(args[0], float(args[1]))
    elif role == "flood":
        flood(args[0], float(args[1]))
    elif role == "idle":
        idle(args[0], int(args[1]))
    elif role == "get":
        get(int(args[0]), args[1], int(args[2]))
    else:
        raise SystemExit("unknown role " + role)
