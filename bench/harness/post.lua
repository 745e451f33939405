-- wrk: POSTs one chat-completion body and checks each answer.
--   BODY_FILE      the JSON body (required)
--   STREAM=1       ask for a stream ("stream":true with usage) instead
--   EXTRA_HEADERS  more request headers, "Name: value" separated by ";;"
-- An answer counts as bad unless its status is 200 and its body holds the
-- marker ("usage", or "[DONE]" for streams). done() prints one RESULT line.
local function env(k, d) local v = os.getenv(k); if v == nil or v == "" then return d end; return v end

local f = assert(io.open(assert(os.getenv("BODY_FILE"), "BODY_FILE is not set"), "rb"))
local body = f:read("*a")
f:close()
local stream = env("STREAM", "0") == "1"
if stream then body = body:gsub("^%s*{", '{"stream":true,"stream_options":{"include_usage":true},', 1) end
wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer sk-bench-not-a-key"
for line in (env("EXTRA_HEADERS", "") .. ";;"):gmatch("(.-);;") do
  local k, v = line:match("^%s*([^:]+):%s*(.-)%s*$")
  if k then wrk.headers[k] = v end
end

local marker = stream and "[DONE]" or '"usage"'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0 end
function response(status, headers, rbody)
  if status ~= 200 or not rbody:find(marker, 1, true) then bad = bad + 1 end
end

function done(summary, latency, requests)
  local b = 0
  for _, t in ipairs(threads) do b = b + (t:get("bad") or 0) end
  local e = summary.errors
  local sock = e.connect + e.read + e.write + e.timeout
  io.write(string.format("RESULT requests=%d rps=%.1f p50_ms=%.3f p99_ms=%.3f errors=%d\n",
    summary.requests, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, sock + math.max(b, e.status)))
end
