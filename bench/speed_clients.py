"""Clients for bench/speed_bench.sh (standard library only), one role per call:

  idle PORT N              opens N TCP connections to 127.0.0.1:PORT that never send; prints
                           "open S" (seconds to connect them all), then holds them until its
                           standard input ends
  fds PID N SECS           waits until process PID holds N more descriptors than now (it
                           accepted them); prints the seconds it took, or "timeout"
  list SOCKET RUNS         "flow.list" over the socket RUNS times, each reply read whole; prints
                           "flows N bytes B median_ms M min_ms L"
"""
import json
import os
import socket
import sys
import time


def idle(port, n):
    conns = []
    started = time.monotonic()
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        conns.append(s)
    # A connect is done once the socket is writable.
    import selectors
    sel = selectors.DefaultSelector()
    for s in conns:
        sel.register(s, selectors.EVENT_WRITE)
    left = len(conns)
    while left:
        for key, _ in sel.select(timeout=30):
            sel.unregister(key.fileobj)
            left -= 1
    print("open %.3f" % (time.monotonic() - started), flush=True)
    sys.stdin.read()


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fds(pid, n, secs):
    # Called before the connections open: counts from now.
    base = fd_count(pid)
    print("base", flush=True)
    started = time.monotonic()
    while time.monotonic() - started < secs:
        if fd_count(pid) >= base + n:
            print("%.3f" % (time.monotonic() - started), flush=True)
            return
        time.sleep(0.005)
    print("timeout", flush=True)


class LineReader:
    """Reads whole lines into one buffer kept for every reply, as a client built for large
    replies does: a fresh buffer of a megabyte per read costs its own page faults, which would
    be counted as the service's time."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray(1 << 20)
        self.view = memoryview(self.buf)
        self.end = 0  # bytes held

    def line(self):
        searched = 0  # only bytes that arrived since the last look are searched
        while True:
            at = self.buf.find(b"\n", searched, self.end)
            if at >= 0:
                out = bytes(self.view[:at])
                rest = self.end - at - 1
                self.view[:rest] = self.view[at + 1:self.end]
                self.end = rest
                return out
            searched = self.end
            if self.end == len(self.buf):
                self.view.release()  # a bytearray with a live view cannot grow
                self.buf.extend(bytes(len(self.buf)))
                self.view = memoryview(self.buf)
            n = self.sock.recv_into(self.view[self.end:])
            if not n:
                raise SystemExit("closed")
            self.end += n


def list_flows(path, runs):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    reader = LineReader(s)
    times = []
    line = b""
    for i in range(runs):
        started = time.perf_counter()
        s.sendall(b'{"id":%d,"method":"flow.list","params":{}}\n' % (i + 1))
        line = reader.line()
        times.append((time.perf_counter() - started) * 1000)
    reply = json.loads(line)
    times.sort()
    print("flows %d bytes %d median_ms %.2f min_ms %.2f" % (
        len(reply["result"]["flows"]), len(line), times[len(times) // 2], times[0]))


def main():
    role = sys.argv[1]
    if role == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]))
    elif role == "fds":
        fds(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif role == "list":
        list_flows(sys.argv[2], int(sys.argv[3]))


if __name__ == "__main__":
    main()
