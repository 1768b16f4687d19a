#!/usr/bin/python3
"""Evaluation latency of a connected device while other devices pair.

The real kelvo-core and the fake device (kelvo-fake-device): one trusted device with one
Safari page is connected, and one app client evaluates "6*7" in its page one call after the
other. In each round six new, unpaired devices are plugged in and pair with the host at once;
the evaluations go on until all six are connected. Pairing makes a pair record whose two
RSA-2048 keys take the CPU for a while: this shows whether that holds up the connected device.

The fake makes its own device keys when a device is plugged in; so that its work does not count
here, it answers the pairing devices' lockdown "GetValue" (the device's public key, asked just
before the keys are made) only after a pause, and the timing starts once every device of the
round is plugged in.

    bench/wir_pair_stall_bench.py [KELVO_CORE_BINARY] [FAKE_DEVICE_BINARY] [ROUNDS] [trusted]

With "trusted" the six devices come with a pair record already, so they connect the same way
without pairing: the floor that the machine and the fake set for the same connections.
"""
import os
import statistics
import sys
import time

import wir_eval_bench as base  # the same binaries (arguments 1 and 2), device and page
from wir_eval_bench import dev, harness

ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
TRUSTED = len(sys.argv) > 4 and sys.argv[4] == "trusted"
PAIRING = 6
KEY_PAUSE_MS = 1500


def connected(app, names):
    states = {d["udid"]: d["state"] for d in app.call("wir.snapshot")["result"]["devices"]}
    return all(states.get(n) == "connected" for n in names)


def main():
    harness.CORE, harness.FAKE_DEVICE = os.path.abspath(base.CORE), os.path.abspath(base.FAKE)
    with dev.FakeDevice() as fake, harness.Core(env=dev.core_env(fake)) as core:
        fake.cmd(cmd="attach", udid="BENCH", pairing="accept", trusted=True, inspector=base.SCRIPT)
        app = core.client(hello="app")
        app.call("wir.setPolicy", {"inspectionEnabled": True})
        params = {"pageHandle": base.page_handle(app), "expression": "6*7"}
        for _ in range(50):  # warm up: attachment, bootstrap
            app.call("wir.evaluate", params)
        fake.cmd(cmd="delay", layer="lockdown", request="GetValue", ms=KEY_PAUSE_MS)
        quiet, busy = [], []
        for r in range(ROUNDS):
            for _ in range(200):
                start = time.perf_counter()
                app.call("wir.evaluate", params)
                quiet.append((time.perf_counter() - start) * 1000)
            names = ["PAIR-%d-%d" % (r, i) for i in range(PAIRING)]
            ids = [fake.cmd(cmd="attach", udid=n, pairing="accept", trusted=TRUSTED)["device_id"] for n in names]
            deadline = time.monotonic() + 120
            while not connected(app, names):
                if time.monotonic() > deadline:
                    raise SystemExit("the pairing devices never connected")
                for _ in range(20):
                    start = time.perf_counter()
                    reply = app.call("wir.evaluate", params)
                    busy.append((time.perf_counter() - start) * 1000)
                    if "result" not in reply:
                        raise SystemExit("wir.evaluate failed: %r" % reply)
            for i in ids:
                fake.cmd(cmd="detach", device_id=i)
        print("load average %.2f %.2f %.2f, %d CPUs" % (os.getloadavg() + (os.cpu_count(),)))
        for name, ms in (("quiet", quiet), ("while pairing", busy)):
            ms = sorted(ms)
            print("%-14s n=%d median=%.3f ms p99=%.3f ms max=%.3f ms" %
                  (name, len(ms), statistics.median(ms), ms[min(len(ms) - 1, int(0.99 * len(ms)))], ms[-1]))
        print("worst evaluation while %d devices %s: %.1f ms (target under 50 ms)" %
              (PAIRING, "connected" if TRUSTED else "paired", max(busy)))


if __name__ == "__main__":
    main()
