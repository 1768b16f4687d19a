"""A console flood that an app client does not read while it lasts: the core drops the batches its
event lane cannot hold and tells that client how many with "wir.consoleGap" before the next batch
that reaches it. Real kelvo-core, the fake device, the client's lines read raw."""
import json
import select
import threading
import unittest

import harness
from wir_pages_test import SAFARI, Session, page, safari, wait_pages

# Each text is the longest a console keeps and doubles when written as JSON, so that two entries
# never fit one batch line: every batch holds one entry, and batch n is entry n. Sixty of them
# stay within what one console holds (4 MiB), so nothing is evicted before it is batched.
FLOOD = ['"' * 65536] * 60


class RawLines:
    """The lines of a connection as they come, read by a thread of its own once started."""

    def __init__(self, client):
        self.sock = client.sock
        self.buf = client._buf
        self.lines = []
        self.parsed = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if not r:
                continue
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return
            self.buf += chunk
            *done, self.buf = self.buf.split(b"\n")
            with self.lock:
                self.lines += done

    def console(self):
        """The console batches and gap notices so far, each line parsed once."""
        with self.lock:
            fresh = self.lines[len(self.parsed):]
        self.parsed += [json.loads(l) for l in fresh]
        return [m for m in self.parsed if m.get("method") in ("wir.consoleBatch", "wir.consoleGap")]

    def close(self):
        self.stop.set()
        if self.thread:
            self.thread.join(5)


def lost(lines):
    return sum(m["params"]["lostBatches"] for m in lines if m["method"] == "wir.consoleGap")


def delivered(lines):
    return [m["params"] for m in lines if m["method"] == "wir.consoleBatch"]


class WirConsoleGap(unittest.TestCase):
    def test_a_client_that_falls_behind_learns_how_many_batches_it_lost(self):
        flooding = page(1, "https://g.test/", console=FLOOD)
        s = Session(self, {"G1": {"apps": [safari([flooding])]}})
        # Said hello before the first entry exists; it reads nothing while the flood lasts.
        stalled = RawLines(s.core.client(hello="app"))
        self.addCleanup(stalled.close)
        flood_handle = wait_pages(s.app, "G1", lambda p: len(p) == 1)[(SAFARI, "https://g.test/")]["pageHandle"]

        def last_seq():
            pages = s.app.call("wir.snapshot")["result"]["devices"][0]["apps"][0]["pages"]
            return [p["lastSeq"] for p in pages if p["pageHandle"] == flood_handle][0]
        # A bound on the wait only: the flood goes through TLS, slowly under the sanitizers.
        self.assertTrue(harness.wait_until(lambda: last_seq() == len(FLOOD), timeout=60, interval=0.2))

        # It now reads what the core kept for it and what follows: a notice for the batches it
        # missed, before the batch of a page listed later (or at a tick of the connection, if that
        # comes first).
        stalled.start()
        self.assertTrue(harness.wait_until(lambda: len(delivered(stalled.console())) + lost(stalled.console())
                                           >= len(FLOOD), timeout=30, interval=0.1))
        s.fake.cmd(cmd="set_inspector", udid="G1",
                   inspector={"apps": [safari([flooding, page(2, "https://after.test/", console=["after"])])]})
        self.assertTrue(harness.wait_until(
            lambda: any(b["messages"][0]["text"] == "after" for b in delivered(stalled.console())),
            timeout=30, interval=0.1))
        lines = stalled.console()

        for g in (m for m in lines if m["method"] == "wir.consoleGap"):
            self.assertEqual(list(g), ["method", "params"])  # a notification: no id
            self.assertEqual(list(g["params"]), ["lostBatches"])
            self.assertIsInstance(g["params"]["lostBatches"], int)
            self.assertGreater(g["params"]["lostBatches"], 0)
        got = delivered(lines)
        self.assertGreater(lost(lines), 0, "the flood did not outrun the event lane")
        self.assertGreaterEqual(len(got), 8 + 1)  # what the lane holds came through whole
        self.assertEqual(len(got) + lost(lines), len(FLOOD) + 1)

        # Batch n of the flood holds entry n and nothing was evicted; the notices before each
        # delivered batch count exactly the batches missed since the one before it.
        position, pending = 0, 0
        for m in lines:
            if m["method"] == "wir.consoleGap":
                pending += m["params"]["lostBatches"]
                continue
            b = m["params"]
            self.assertIsNone(b["gapBefore"])
            self.assertEqual(len(b["messages"]), 1)
            entry = b["messages"][0]
            if b["pageHandle"] == flood_handle:
                self.assertEqual((entry["text"], entry["textTruncated"]), (FLOOD[0], False))
                at = entry["seq"]
            else:
                self.assertEqual(entry["text"], "after")
                at = len(FLOOD) + 1
            self.assertEqual(at - position - 1, pending, "batches missed before %d" % at)
            position, pending = at, 0
        self.assertEqual((position, pending), (len(FLOOD) + 1, 0))


if __name__ == "__main__":
    harness.main()
