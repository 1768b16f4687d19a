-- wrk script: exactly 10,000 requests for BENCH_PATH on one connection, then stop.
wrk.path = os.getenv("BENCH_PATH")
local n = 0
request = function()
  n = n + 1
  if n > 10000 then wrk.thread:stop() end
  return wrk.format("GET", wrk.path)
end
