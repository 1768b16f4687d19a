#!/usr/bin/python3
"""1000 requests held at once by one lease holder, then released by 1000 resumes.

Everything on 127.0.0.1: the real kelvo-core, an asyncio upstream, 1000 client sockets each
sending a POST with a small body, and the socket as the front-end holding the lease. Reports
the time from the last resume to the last client answer, kelvo-core's thread count and RSS
before and while holding, against the held bodies plus 8 KiB per hold.

    bench/breakpoint_hold_bench.py [KELVO_CORE_BINARY] [HOLDS] [BODY_BYTES]
"""
import asyncio
import json
import os
import selectors
import socket
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "kelvo-core", "tests"))
import harness  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.environ.get("KELVO_BUILD", ROOT + "/build/test"),
                                                          "kelvo-core", "kelvo-core")
HOLDS = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
BODY = int(sys.argv[3]) if len(sys.argv) > 3 else 1024


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def upstream():
    """An asyncio HTTP/1.1 server answering every request "ok"; returns its port."""
    ready = threading.Event()
    port = []

    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                if length:
                    await reader.readexactly(length)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
        port.append(server.sockets[0].getsockname()[1])
        ready.set()
        await server.serve_forever()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    ready.wait()
    return port[0]


def answer_all(socks, deadline):
    """Reads every answer; the time of the last one, or None when some did not come."""
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, b"")
    answered, last = 0, None
    while answered < len(socks) and time.monotonic() < deadline:
        for key, _ in sel.select(1):
            data = key.fileobj.recv(65536)
            got = key.data + data
            if got.endswith(b"\r\n\r\nok") or not data:
                answered += 1
                last = time.monotonic()
                sel.unregister(key.fileobj)
            else:
                sel.modify(key.fileobj, selectors.EVENT_READ, got)
    for s in socks:
        s.close()
    return last if answered == len(socks) else None


def main():
    harness.CORE = os.path.abspath(BIN)
    up = upstream()
    with harness.Core() as core:
        app = core.client("app")
        # The front-end reads its lines all the time, as a real one does: a lane left unread closes.
        tokens, replies = [], []
        def read_lines():
            while True:
                try:
                    msg = app.read_message(120)
                except (TimeoutError, OSError):
                    return
                if msg is None:
                    return
                if msg.get("method") == "breakpoint.hit":
                    tokens.append(msg["params"]["token"])
                elif msg.get("id", 0) >= 100000:
                    replies.append(time.monotonic())
        reader = threading.Thread(target=read_lines, daemon=True)
        reader.start()
        app.request("breakpoint.replaceAll", {"enabled": True, "rules": [
            {"id": "b", "matcher": {"host": "127.0.0.1"}, "breakOnRequest": True}]})
        body = b"b" * BODY
        request = (b"POST http://127.0.0.1:%d/held HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n"
                   % (up, up, BODY)) + body
        # First the same burst unheld (no lease): the machine's own figure, and the upstream
        # connections that the released burst then finds pooled, as the unheld one did.
        burst = [socket.create_connection(("127.0.0.1", core.proxy_port)) for _ in range(HOLDS)]
        for s in burst:
            s.sendall(request)
        sent = time.monotonic()
        unheld = answer_all(burst, sent + 30) - sent
        app.request("breakpoint.acquireLease", {})
        time.sleep(0.5)
        pid = core.proc.pid
        rss0, threads0 = proc_status(pid, "VmRSS"), proc_status(pid, "Threads")

        clients = []
        for _ in range(HOLDS):
            s = socket.create_connection(("127.0.0.1", core.proxy_port))
            s.sendall(request)
            clients.append(s)
        until = time.monotonic() + 60
        while len(tokens) < HOLDS and time.monotonic() < until:
            time.sleep(0.05)
        if len(tokens) < HOLDS:
            print("\n".join(core.stderr_lines[-5:]))
            raise SystemExit("only %d holds" % len(tokens))
        time.sleep(0.5)  # let the last hits settle before measuring
        rss1, threads1 = proc_status(pid, "VmRSS"), proc_status(pid, "Threads")

        lines = b"".join((json.dumps({"id": 100000 + t, "method": "breakpoint.resume",
                                      "params": {"token": t, "action": "continue"}}) + "\n").encode()
                         for t in tokens)
        app.send_raw(lines)
        last_resume = time.monotonic()

        last_answer = answer_all(clients, last_resume + 30)
        answered = HOLDS if last_answer else 0
        growth = rss1 - rss0
        allowed = (HOLDS * BODY) // 1024 + 8 * HOLDS
        print("holds %d, body %d B: all answered %s, last answer %.3f s after the last resume "
              "(the same burst unheld, before: %.3f s from the last send)"
              % (HOLDS, BODY, answered == HOLDS, last_answer - last_resume, unheld))
        if len(replies) == HOLDS:
            print("the resumes' replies: the last %.3f s after the last resume was sent"
                  % (max(replies) - last_resume))
        print("threads %d idle, %d holding; RSS %d KiB idle, %d KiB holding: growth %d KiB "
              "(at most %d KiB: held bodies + 8 KiB per hold)" % (threads0, threads1, rss0, rss1, growth, allowed))
        print("load average: %s" % open("/proc/loadavg").read().strip())
        app.close()


if __name__ == "__main__":
    main()
