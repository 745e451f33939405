-- The profiles' limits in Redis: one script, run whole by the server, so
-- that a check and its reservation are one step for every replica. Times
-- are the server's (TIME), in milliseconds. Both keys are declared, and
-- share the profile's hash tag. Every command costs about a microsecond
-- here, so a profile's whole state is one hash, read and written once.
--
-- KEYS: 1 the profile's state (hash): its rates' theoretical arrival times
--         rq and tk, its requests in flight fl; each model its limits name,
--         the same as "m:" .. MODEL .. ":rq" and so on; its budget's
--         period, spent, reserved, and the period's kind and end; and nx,
--         the first lease end of KEYS[2] (a lower bound).
--       2 the running requests' leases (sorted set: member
--         "id|amount|flags|model" -> lease end; flags: "o" holds a place in
--         flight of the profile, "m" of the model, "b" a reservation of the
--         budget). A lease that runs out (its replica died) gives back what
--         it held at the next check.
-- ARGV[1]: "check", "settle" or "read".
--
-- check: 2 id, 3 lease ms, 4 tokens, 5 usd, 6..8 the profile's rpm, tpm,
--   in flight (0: none), 9 "1" when the model has limits, 10..12 its rpm,
--   tpm, in flight, 13 budget ("usd", "tokens" or ""), 14 its amount,
--   15 its period ("day", "week", "month"), 16 the lease member ("" when
--   nothing is held), 17 the model.
--   Reply: {1 or 0, the limit refused ("" when none, else
--   "max_in_flight", "requests_per_minute", "tokens_per_minute",
--   "budget"), the scope refused (1 the profile, 2 the model), the wait
--   (ms), now (ms), the profile's rq, tk and in flight, the model's rq, tk
--   and in flight, spent, reserved, the period's end (ms)}.
-- settle: 2 id, 3 "1" when reconciled (the answer's usage replaces the
--   reservation), 4 "1" when the request ended, 5 tokens reserved, 6 tokens
--   used, 7 usd used, 8 the profile's tpm, 9 "1" when the model has limits,
--   10 its tpm, 11 budget, 12 its period, 13 "1" when a reservation is to
--   be settled, 14 usd reserved, 15 the lease member, 16 the model.
-- read: 2 "1" when the model has limits, 3 budget, 4 its period, 5 the
--   model. Reply as check's, without a decision.

local MINUTE = 60000
local op = ARGV[1]

local function num(v) return tonumber(v) or 0 end
-- A number as reply text. Numbers given to redis.call are written by Redis
-- itself with all their digits ("%.17g"), so only replies need this.
local function text(n) return string.format('%.17g', n) end

-- The fields of one HMGET, by name.
local function fields(names)
  local values = redis.call('HMGET', KEYS[1], unpack(names))
  local out = {}
  for i, name in ipairs(names) do out[name] = values[i] end
  return out
end

if op == 'settle' then
  -- No clock: nothing here depends on the time.
  local reconciled, ended = ARGV[3] == '1', ARGV[4] == '1'
  local reserved_tokens, used_tokens, used_usd = num(ARGV[5]), num(ARGV[6]), num(ARGV[7])
  local member, model = ARGV[15], ARGV[16]
  local m = 'm:' .. model .. ':'
  -- Gone already when its lease ran out: a check gave back what it held.
  local held = member ~= '' and (ended or ARGV[13] == '1') and redis.call('ZREM', KEYS[2], member) == 1
  local flags = held and string.match(member, '^[^|]*|[^|]*|([^|]*)|') or ''
  local budget = ARGV[11] ~= '' and ARGV[13] == '1'
  local h = fields({'tk', m .. 'tk', 'fl', m .. 'fl', 'reserved', 'spent'})
  local set = {}
  local function put(k, v) set[#set + 1] = k set[#set + 1] = v end
  if reconciled then
    -- The tokens used in place of those reserved.
    local own_tpm, model_tpm = num(ARGV[8]), ARGV[9] == '1' and num(ARGV[10]) or 0
    if own_tpm > 0 then put('tk', num(h['tk']) + (used_tokens - reserved_tokens) * MINUTE / own_tpm) end
    if model_tpm > 0 then put(m .. 'tk', num(h[m .. 'tk']) + (used_tokens - reserved_tokens) * MINUTE / model_tpm) end
  end
  if ended then
    if string.find(flags, 'o', 1, true) then put('fl', math.max(0, num(h['fl']) - 1)) end
    if string.find(flags, 'm', 1, true) then put(m .. 'fl', math.max(0, num(h[m .. 'fl']) - 1)) end
  end
  if budget then
    local amount = ARGV[11] == 'usd' and num(ARGV[14]) or reserved_tokens
    if string.find(flags, 'b', 1, true) then put('reserved', math.max(0, num(h['reserved']) - amount)) end
    -- Reconciled: what the answer used; else what was reserved counts as used.
    local used = amount
    if reconciled then used = ARGV[11] == 'usd' and used_usd or used_tokens end
    put('spent', num(h['spent']) + used)
  end
  if #set > 0 then redis.call('HSET', KEYS[1], unpack(set)) end
  return 1
end

local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)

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

local model = ARGV[1] == 'read' and ARGV[5] or ARGV[17]
local m = 'm:' .. (model or '') .. ':'
local h = fields({'rq', 'tk', 'fl', m .. 'rq', m .. 'tk', m .. 'fl', 'period', 'spent', 'reserved', 'kind', 'ends', 'nx'})
local set = {}
local function put(k, v) set[#set + 1] = k set[#set + 1] = v end

-- Leases that ran out give back what they held: a place in flight, a
-- reservation. Looked for only once the first of them may have.
local nx = num(h['nx'])
local fl, mfl, reserved = num(h['fl']), num(h[m .. 'fl']), math.max(0, num(h['reserved']))
if h['nx'] and now >= nx then
  local gone = redis.call('ZRANGEBYSCORE', KEYS[2], '-inf', now)
  if #gone > 0 then
    local others = {}  -- places in flight of other models
    for _, g in ipairs(gone) do
      local _, amount, flags, of = string.match(g, '^([^|]*)|([^|]*)|([^|]*)|(.*)$')
      if flags then
        if string.find(flags, 'o', 1, true) then fl = fl - 1 end
        if string.find(flags, 'b', 1, true) then reserved = reserved - num(amount) end
        if string.find(flags, 'm', 1, true) then
          if of == model then mfl = mfl - 1 else others[of] = (others[of] or 0) + 1 end
        end
      end
    end
    fl, mfl, reserved = math.max(0, fl), math.max(0, mfl), math.max(0, reserved)
    put('fl', fl) put(m .. 'fl', mfl) put('reserved', reserved)
    for of, n in pairs(others) do
      local f = 'm:' .. of .. ':fl'
      redis.call('HSET', KEYS[1], f, math.max(0, num(redis.call('HGET', KEYS[1], f)) - n))
    end
    redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
  end
  local first = redis.call('ZRANGE', KEYS[2], 0, 0, 'WITHSCORES')
  if #first > 0 then
    nx = num(first[2])
    put('nx', nx)
  else
    redis.call('HDEL', KEYS[1], 'nx')
    h['nx'] = nil
  end
end

-- A budget as it stands: the period named last holds until its end; a new
-- period starts from nothing spent.
local function budget_now(kind)
  local spent = num(h['spent'])
  if h['kind'] == kind and now < num(h['ends']) then return spent, reserved, num(h['ends']) end
  local name, ends = period(kind)
  if h['period'] ~= name then spent = 0 end
  put('period', name) put('spent', spent) put('kind', kind) put('ends', ends)
  return spent, reserved, ends
end

local function gcra(tat, limit, cost)
  local interval = MINUTE / limit
  local next = math.max(tat, now) + math.min(cost, limit) * interval
  if next - now <= MINUTE + 0.001 then return true, next, 0 end
  return false, tat, next - MINUTE - now
end

-- Times as whole milliseconds (rounded up); spend as text (dollars).
local function reply(ok, limit, scope, wait, own, mine, spent, reserved, ends)
  mine = mine or {0, 0, 0}
  local c = math.ceil
  if #set > 0 then redis.call('HSET', KEYS[1], unpack(set)) end
  return {ok, limit, scope, c(wait), now, c(own[1]), c(own[2]), own[3], c(mine[1]), c(mine[2]),
          mine[3], spent and text(spent) or '0', reserved and text(reserved) or '0', ends or 0}
end

local own = {num(h['rq']), num(h['tk']), fl}
local mine = {num(h[m .. 'rq']), num(h[m .. 'tk']), mfl}

if op == 'read' then
  local spent, ends = 0, 0
  if ARGV[3] ~= '' then spent, reserved, ends = budget_now(ARGV[4]) else reserved = 0 end
  return reply(1, '', 0, 0, own, ARGV[2] == '1' and mine or nil, spent, reserved, ends)
end

-- check
local id, lease, tokens, usd = ARGV[2], num(ARGV[3]), num(ARGV[4]), num(ARGV[5])
local scopes = {{own, '', num(ARGV[6]), num(ARGV[7]), num(ARGV[8])}}
if ARGV[9] == '1' then scopes[2] = {mine, m, num(ARGV[10]), num(ARGV[11]), num(ARGV[12])} else mine = nil end
local next = {}
-- Every limit is checked before any is taken: all or nothing.
for i, s in ipairs(scopes) do
  local st = s[1]
  next[i] = {st[1], st[2]}
  if s[5] > 0 and st[3] >= s[5] then return reply(0, 'max_in_flight', i, 1000, own, mine) end
  if s[3] > 0 then
    local fits, tat, wait = gcra(st[1], s[3], 1)
    if not fits then return reply(0, 'requests_per_minute', i, wait, own, mine) end
    next[i][1] = tat
  end
  if s[4] > 0 then
    local fits, tat, wait = gcra(st[2], s[4], tokens)
    if not fits then return reply(0, 'tokens_per_minute', i, wait, own, mine) end
    next[i][2] = tat
  end
end
local spent, ends = 0, 0
local amount = ARGV[13] == 'usd' and usd or tokens
if ARGV[13] ~= '' then
  spent, reserved, ends = budget_now(ARGV[15])
  if spent + reserved >= num(ARGV[14]) then
    return reply(0, 'budget', 1, ends - now, own, mine, spent, reserved, ends)
  end
end
for i, s in ipairs(scopes) do
  local st, p = s[1], s[2]
  if s[3] > 0 then put(p .. 'rq', next[i][1]) end
  if s[4] > 0 then put(p .. 'tk', next[i][2]) end
  if s[5] > 0 then
    st[3] = st[3] + 1
    put(p .. 'fl', st[3])
  end
  st[1], st[2] = next[i][1], next[i][2]
end
if ARGV[13] ~= '' then
  reserved = reserved + amount
  put('reserved', reserved)
end
if ARGV[16] ~= '' then
  redis.call('ZADD', KEYS[2], now + lease, ARGV[16])
  if not h['nx'] or now + lease < nx then put('nx', now + lease) end
end
-- A check that passes needs only the rates (the spend is read by read).
return reply(1, '', 0, 0, own, mine, nil, nil, ends)
