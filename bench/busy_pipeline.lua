-- wrk script: each request wrk sends is DEPTH (default 64) pipelined GETs of BENCH_PATH, so one
-- connection keeps the proxy as busy as it can.
local depth = tonumber(os.getenv("DEPTH") or "64")
local path = os.getenv("BENCH_PATH") or "/1k.txt"
local batch

init = function(args)
  local one = wrk.format("GET", path)
  batch = string.rep(one, depth)
end

request = function()
  return batch
end
