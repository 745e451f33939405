-- The profiles' limits in Redis: one script, run whole by the server, so
-- that a check and its reservation are one step for every replica. Times
-- are the server's (TIME), in milliseconds. Every key is declared; the keys
-- of one profile share a hash tag.
--
-- KEYS: 1 the profile's rates (hash: rq, tk = theoretical arrival times),
--       2 its requests in flight (sorted set: id -> lease end),
--       3, 4 the same for the model named by its limits,
--       5 its budget (hash: period, spent, reserved, and the period's
--         kind and end), 6 the running requests' reservations (sorted
--         set: "id|amount" -> lease end).
-- ARGV[1]: "check", "settle" or "read".
--
-- check: 2 id, 3 lease ms, 4 tokens, 5 usd, 6..8 the profile's rpm, tpm,
--   in flight (0: none), 9 "1" when the model has limits, 10..12 its rpm,
--   tpm, in flight, 13 budget ("usd", "tokens" or ""), 14 its amount,
--   15 its period ("day", "week", "month").
--   Reply: {1 or 0, the limit refused ("" when none, else
--   "max_in_flight", "requests_per_minute", "tokens_per_minute",
--   "budget"), the scope refused (1 the profile, 2 the model), the wait
--   (ms), now (ms), the profile's rq, tk and in flight, the model's rq, tk
--   and in flight, spent, reserved, the period's end (ms)}.
-- settle: 2 id, 3 "1" when reconciled (the answer's usage replaces the
--   reservation), 4 "1" when the request ended, 5 tokens reserved, 6 tokens
--   used, 7 usd used, 8 the profile's tpm, 9 "1" when the model has limits,
--   10 its tpm, 11 budget, 12 its period, 13 "1" when a reservation is to
--   be settled, 14 usd reserved.
-- read: 2 "1" when the model has limits, 3 budget, 4 its period. Reply as
--   check's, without a decision.

local MINUTE = 60000
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local op = ARGV[1]

local function num(v) return tonumber(v) or 0 end
-- A number as reply text. Numbers given to redis.call are written by Redis
-- itself with all their digits ("%.17g"), so only replies need this.
local function text(n) return string.format('%.17g', n) end

-- Days since 1970-01-01 and the civil date (proleptic Gregorian).
local function civil(z)
  z = z + 719468
  local era = math.floor(z / 146097)
  local doe = z - era * 146097
  local yoe = math.floor((doe - math.floor(doe / 1460) + math.floor(doe / 36524) - math.floor(doe / 146096)) / 365)
  local y = yoe + era * 400
  local doy = doe - (365 * yoe + math.floor(yoe / 4) - math.floor(yoe / 100))
  local mp = math.floor((5 * doy + 2) / 153)
  local d = doy - math.floor((153 * mp + 2) / 5) + 1
  local m = mp < 10 and mp + 3 or mp - 9
  if m <= 2 then y = y + 1 end
  return y, m, d
end
local function days(y, m, d)
  if m <= 2 then y = y - 1 end
  local era = math.floor(y / 400)
  local yoe = y - era * 400
  local mp = m > 2 and m - 3 or m + 9
  local doy = math.floor((153 * mp + 2) / 5) + d - 1
  return era * 146097 + yoe * 365 + math.floor(yoe / 4) - math.floor(yoe / 100) + doy - 719468
end
-- The budget's period now ("2026-12-18", "2026-W51", "2026-12") and its end (ms).
local function period(kind)
  local today = math.floor(now / 86400000)
  if kind == 'day' then
    local y, m, d = civil(today)
    return string.format('%04d-%02d-%02d', y, m, d), (today + 1) * 86400000
  end
  if kind == 'week' then
    local monday = today - ((today + 3) % 7)
    local y = civil(monday + 3)
    local week = math.floor((monday + 3 - days(y, 1, 1)) / 7) + 1
    return string.format('%04d-W%02d', y, week), (monday + 7) * 86400000
  end
  local y, m = civil(today)
  local ny, nm = y, m + 1
  if nm == 13 then ny, nm = y + 1, 1 end
  return string.format('%04d-%02d', y, m), days(ny, nm, 1) * 86400000
end

-- A budget as it stands: leases that ran out give their reservation back,
-- and a new period starts from nothing spent. A reservation is a member
-- "id|amount" of KEYS[6], scored by its lease's end.
local function budget_now(kind)
  local h = redis.call('HMGET', KEYS[5], 'period', 'spent', 'reserved', 'kind', 'ends')
  local spent, reserved = num(h[2]), math.max(0, num(h[3]))
  local gone = redis.call('ZRANGEBYSCORE', KEYS[6], '-inf', now)
  if #gone > 0 then
    for _, m in ipairs(gone) do reserved = reserved - num(string.match(m, '|(.*)$')) end
    reserved = math.max(0, reserved)
    redis.call('HSET', KEYS[5], 'reserved', reserved)
    redis.call('ZREMRANGEBYSCORE', KEYS[6], '-inf', now)
  end
  -- The period named last holds until its end.
  if h[4] == kind and now < num(h[5]) then return spent, reserved, num(h[5]) end
  local name, ends = period(kind)
  if h[1] ~= name then spent = 0 end
  redis.call('HSET', KEYS[5], 'period', name, 'spent', spent, 'kind', kind, 'ends', ends)
  return spent, reserved, ends
end

-- A scope's rates, and its requests in flight (leases not yet run out) when
-- it limits them.
local function rates(key, flight, counted)
  local r = redis.call('HMGET', key, 'rq', 'tk')
  local n = 0
  if counted then n = redis.call('ZCOUNT', flight, '(' .. now, '+inf') end
  return {num(r[1]), num(r[2]), n}
end

local function gcra(tat, limit, cost)
  local interval = MINUTE / limit
  local next = math.max(tat, now) + math.min(cost, limit) * interval
  if next - now <= MINUTE + 0.001 then return true, next, 0 end
  return false, tat, next - MINUTE - now
end

-- Times as whole milliseconds (rounded up); spend as text (dollars).
local function reply(ok, limit, scope, wait, own, model, spent, reserved, ends)
  model = model or {0, 0, 0}
  local c = math.ceil
  return {ok, limit, scope, c(wait), now, c(own[1]), c(own[2]), own[3], c(model[1]), c(model[2]),
          model[3], spent and text(spent) or '0', reserved and text(reserved) or '0', ends or 0}
end

if op == 'read' then
  local own = rates(KEYS[1], KEYS[2], true)
  local model = ARGV[2] == '1' and rates(KEYS[3], KEYS[4], true) or nil
  local spent, reserved, ends = 0, 0, 0
  if ARGV[3] ~= '' then spent, reserved, ends = budget_now(ARGV[4]) end
  return reply(1, '', 0, 0, own, model, spent, reserved, ends)
end

if op == 'check' then
  local id, lease, tokens, usd = ARGV[2], num(ARGV[3]), num(ARGV[4]), num(ARGV[5])
  local scopes = {{KEYS[1], KEYS[2], num(ARGV[6]), num(ARGV[7]), num(ARGV[8])}}
  if ARGV[9] == '1' then scopes[2] = {KEYS[3], KEYS[4], num(ARGV[10]), num(ARGV[11]), num(ARGV[12])} end
  local state, next = {}, {}
  for i, s in ipairs(scopes) do
    state[i] = rates(s[1], s[2], s[5] > 0)
    next[i] = {state[i][1], state[i][2]}
  end
  -- Every limit is checked before any is taken: all or nothing.
  for i, s in ipairs(scopes) do
    if s[5] > 0 and state[i][3] >= s[5] then
      return reply(0, 'max_in_flight', i, 1000, state[1], state[2])
    end
    if s[3] > 0 then
      local fits, tat, wait = gcra(state[i][1], s[3], 1)
      if not fits then return reply(0, 'requests_per_minute', i, wait, state[1], state[2]) end
      next[i][1] = tat
    end
    if s[4] > 0 then
      local fits, tat, wait = gcra(state[i][2], s[4], tokens)
      if not fits then return reply(0, 'tokens_per_minute', i, wait, state[1], state[2]) end
      next[i][2] = tat
    end
  end
  local spent, reserved, ends = 0, 0, 0
  local amount = ARGV[13] == 'usd' and usd or tokens
  if ARGV[13] ~= '' then
    spent, reserved, ends = budget_now(ARGV[15])
    if spent + reserved >= num(ARGV[14]) then
      return reply(0, 'budget', 1, ends - now, state[1], state[2], spent, reserved, ends)
    end
  end
  for i, s in ipairs(scopes) do
    -- No expiry: one hash per profile and model its limits name; a
    -- sorted set goes when its last member does.
    if s[3] > 0 or s[4] > 0 then redis.call('HSET', s[1], 'rq', next[i][1], 'tk', next[i][2]) end
    if s[5] > 0 then
      redis.call('ZADD', s[2], now + lease, id)
      state[i][3] = state[i][3] + 1
    end
    state[i][1], state[i][2] = next[i][1], next[i][2]
  end
  if ARGV[13] ~= '' then
    reserved = reserved + amount
    redis.call('HSET', KEYS[5], 'reserved', reserved)
    -- The amount as the gateway wrote it: the settlement names it the same.
    redis.call('ZADD', KEYS[6], now + lease, id .. '|' .. (ARGV[13] == 'usd' and ARGV[5] or ARGV[4]))
  end
  -- A check that passes needs only the rates (the spend is read by read).
  return reply(1, '', 0, 0, state[1], state[2], nil, nil, ends)
end

-- settle
local id, reconciled, ended = ARGV[2], ARGV[3] == '1', ARGV[4] == '1'
local reserved_tokens, used_tokens, used_usd = num(ARGV[5]), num(ARGV[6]), num(ARGV[7])
local scopes = {{KEYS[1], KEYS[2], num(ARGV[8])}}
if ARGV[9] == '1' then scopes[2] = {KEYS[3], KEYS[4], num(ARGV[10])} end
for _, s in ipairs(scopes) do
  if ended and redis.call('ZREM', s[2], id) == 1 then redis.call('ZREMRANGEBYSCORE', s[2], '-inf', now) end
  if reconciled and s[3] > 0 then
    -- The tokens used in place of those reserved.
    redis.call('HINCRBYFLOAT', s[1], 'tk', (used_tokens - reserved_tokens) * MINUTE / s[3])
  end
end
if ARGV[11] ~= '' and ARGV[13] == '1' then
  local amount = ARGV[11] == 'usd' and num(ARGV[14]) or reserved_tokens
  -- Gone already when its lease ran out (the check gave it back then).
  if redis.call('ZREM', KEYS[6], id .. '|' .. (ARGV[11] == 'usd' and ARGV[14] or ARGV[5])) == 1 then
    redis.call('HINCRBYFLOAT', KEYS[5], 'reserved', -amount)
  end
  -- Reconciled: what the answer used; else what was reserved counts as used.
  local used = amount
  if reconciled then used = ARGV[11] == 'usd' and used_usd or used_tokens end
  redis.call('HINCRBYFLOAT', KEYS[5], 'spent', used)
end
return 1
