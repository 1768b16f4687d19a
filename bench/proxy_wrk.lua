-- wrk script for the proxy benchmark: BENCH_PATH is an absolute URI when wrk talks to a
-- proxy, a path when it talks to the upstream directly. Prints one line: rps and p99 in ms.
wrk.path = os.getenv("BENCH_PATH") or "/1k.txt"

done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT %.1f %.3f %d\n", summary.requests / secs, latency:percentile(99) / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status + summary.errors.timeout))
end
