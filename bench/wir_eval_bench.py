#!/usr/bin/python3
"""Round trip of "wir.evaluate" through the real kelvo-core and the fake device.

The fake device (kelvo-fake-device) serves one trusted device with one Safari page over TLS,
as the multiplexer, lockdown and the Web Inspector service would; kelvo-core connects to it
on the "wir-idevice" thread. One app client then sends evaluations one after the other and
times each from request to reply. For reference the same client times "status.get", the
socket's own floor. Everything runs on this machine.

    bench/wir_eval_bench.py [KELVO_CORE_BINARY] [FAKE_DEVICE_BINARY] [ROUNDS]
"""
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "kelvo-core", "tests"))
import harness  # noqa: E402
import wir_device_test as dev  # noqa: E402

BUILD = os.environ.get("KELVO_BUILD", ROOT + "/build/test")
CORE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(BUILD, "kelvo-core", "kelvo-core")
FAKE = sys.argv[2] if len(sys.argv) > 2 else os.path.join(BUILD, "kelvo-device", "kelvo-fake-device")
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 2000


def timed(client, method, params, rounds):
    out = []
    for _ in range(rounds):
        start = time.perf_counter()
        reply = client.call(method, params)
        out.append((time.perf_counter() - start) * 1000)
        if "result" not in reply:
            raise SystemExit("%s failed: %r" % (method, reply))
    return out


def report(name, ms):
    ms = sorted(ms)
    q = lambda p: ms[min(len(ms) - 1, int(p * len(ms)))]  # noqa: E731
    print("%-12s n=%d median=%.3f ms p90=%.3f ms p99=%.3f ms max=%.3f ms" %
          (name, len(ms), statistics.median(ms), q(0.90), q(0.99), ms[-1]))


# The one Safari page of the bench device, and evaluations that the fake answers with 42.
SCRIPT = {"apps": [{"id": "PID:1", "bundle_id": "com.apple.mobilesafari", "name": "Safari",
                    "pages": [{"id": 1, "title": "Bench", "url": "https://bench.test/"}]}],
          "answers": {"6*7": {"type": "number", "value": 42}}}


def page_handle(app):
    """The handle of the first page listed, once there is one."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for d in app.call("wir.snapshot")["result"]["devices"]:
            for a in d["apps"]:
                for p in a["pages"]:
                    return p["pageHandle"]
        time.sleep(0.05)
    raise SystemExit("the page was never listed")


def main():
    harness.CORE, harness.FAKE_DEVICE = os.path.abspath(CORE), os.path.abspath(FAKE)
    with dev.FakeDevice() as fake, harness.Core(env=dev.core_env(fake)) as core:
        fake.cmd(cmd="attach", udid="BENCH", pairing="accept", trusted=True, inspector=SCRIPT)
        app = core.client(hello="app")
        app.call("wir.setPolicy", {"inspectionEnabled": True})
        handle = page_handle(app)
        params = {"pageHandle": handle, "expression": "6*7"}
        timed(app, "wir.evaluate", params, 100)  # warm up: attachment, bootstrap, caches
        evals = timed(app, "wir.evaluate", params, ROUNDS)
        floor = timed(app, "status.get", None, ROUNDS)
        print("load average %.2f %.2f %.2f, %d CPUs" % (os.getloadavg() + (os.cpu_count(),)))
        report("wir.evaluate", evals)
        report("status.get", floor)


if __name__ == "__main__":
    main()
