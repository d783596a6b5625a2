-- wrk script: posts the pre-signed transactions of $TXS (hex, one a line)
-- in order, once each, and reports how many the node admitted per second;
-- the rate covers the first answer to the last transaction's answer.
-- Counters live in each thread's own Lua state; `done` runs in the main one
-- and reads them through the thread handles kept by `setup`.
local threads = {}
setup = function(thread) table.insert(threads, thread) end
admitted = 0
local txs, at = {}, 1
for line in io.lines(os.getenv("TXS")) do
  txs[#txs + 1] = line:gsub("..", function(cc) return string.char(tonumber(cc, 16)) end)
end
-- wrk builds one request ahead of time that it may never send, so the
-- position moves on answers, not on requests: with one connection each
-- answer belongs to the transaction at `at`, and nonces stay in order.
request = function()
  return wrk.format("POST", "/api/tx", {["Content-Type"] = "application/octet-stream"}, txs[at])
end
-- Wall-clock nanoseconds; read only at the first and the last answer.
local function now_ns()
  local p = io.popen("date +%s%N")
  local t = tonumber(p:read("*l"))
  p:close()
  return t
end
first_ns, last_ns = 0, 0
response = function(status)
  if status == 200 then admitted = admitted + 1 end
  if first_ns == 0 then first_ns = now_ns() end
  if at < #txs then
    at = at + 1
  elseif last_ns == 0 then
    last_ns = now_ns()
    wrk.thread:stop()
  end
end
done = function(summary)
  local secs = summary.duration / 1e6
  local admitted = 0
  for _, t in ipairs(threads) do
    admitted = admitted + t:get("admitted")
    -- From the first answer to the last transaction's, when it got there.
    local first, last = t:get("first_ns"), t:get("last_ns")
    if last > first and first > 0 then secs = (last - first) / 1e9 end
  end
  io.write(string.format("admitted %.1f (%d of %d in %.1f s)\n", admitted / secs, admitted, summary.requests, secs))
end
