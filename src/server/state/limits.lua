-- The profiles' limits in Redis: one script, run whole by the server, so
-- that a check and its reservation are one step for every replica. Times
-- are the server's (TIME), in milliseconds. The one key is declared, under
-- the profile's hash tag.
--
-- Every value that crosses between the script and Redis costs: a field of
-- HMGET or HSET about a tenth of a microsecond, a number given to
-- redis.call more (Redis writes it with "%.17g"), and each redis.call about
-- half a microsecond. So a profile's state is one hash, its fields their
-- numbers packed as doubles (struct), read once and written once: a check
-- is TIME, HMGET and HSET; a settlement HDEL, HMGET and HSET.
--
-- KEYS: 1 the profile's state (hash):
--         "p": rq, tk (its rates' theoretical arrival times), fl (its
--           requests in flight), reserved, spent (its budget), kind (the
--           budget's period: 1 day, 2 week, 3 month), ends (the period's
--           end), nx (no lease ends before it; 0: none);
--         "m:" .. MODEL: rq, tk, fl of a model its limits name;
--         "l:id|amount|flags|model": a running request's lease, its end
--           packed (flags: "o" holds a place in flight of the profile, "m"
--           of the model, "b" a reservation of the budget). A lease that
--           runs out (its replica died) gives back what it held at the
--           first check past nx, which looks at them all and sets nx to
--           the first end of those left: once a lease time, not per
--           request (nothing is kept in order).
-- ARGV: 1 "check", "settle" or "read"; 2 its numbers, packed as doubles
-- (little-endian, as struct's "<d"); 3 the model, when it has limits of its
-- own ("" otherwise); 4 and on, a lease's field ("l:id|amount|flags|model";
-- "" when nothing is held). Numbers cross as doubles both ways: no decimal
-- text to write and read again on either side. Codes: a budget 0 none,
-- 1 usd, 2 tokens; a period 1 day, 2 week, 3 month.
--
-- check: one or more checks of the profile and model, in order; each its
--   twelve numbers (lease ms, tokens, usd, the profile's rpm, tpm, in
--   flight (0: none), the model's rpm, tpm, in flight, the budget's code,
--   its amount, its period's code) and its lease's field (ARGV[3 + i]).
--   Reply: each one's reply, one after the other.
-- settle: reconciled (1: the answer's usage replaces the reservation),
--   ended (1: the request ended), tokens reserved, tokens used, usd used,
--   the profile's tpm, the model's tpm, the budget's code, 1 when a
--   reservation is to be settled, usd reserved; its lease's field. Reply: 1.
-- read: the budget's code, its period's code.
-- A check's reply, and read's (packed the same way): 1 or 0 (passed), the
--   limit refused (0 none, 1 max_in_flight, 2 requests_per_minute,
--   3 tokens_per_minute, 4 the budget), the scope refused (1 the profile,
--   2 the model), the wait (ms), now (ms), the profile's rq, tk and in
--   flight, the model's rq, tk and in flight, spent, reserved, the
--   period's end (ms); times rounded up to whole milliseconds, spent and
--   reserved as they stand when read or refused by the budget (else 0).

-- Written for the common case: no closures, and no tables but Redis's
-- replies and what a run of several checks needs (each is garbage to
-- collect).
local op = ARGV[1]
local list = unpack  -- a table's items (before the name is struct's)
local max, find, pack, unpack = math.max, string.find, struct.pack, struct.unpack

-- The model's field, when the model has limits of its own.
local model = ARGV[3] ~= '' and ARGV[3] or nil
local mf = model and 'm:' .. model

-- The state as it stands (nothing yet: all zero).
local rq, tk, fl, reserved, spent, kind, ends, nx = 0, 0, 0, 0, 0, 0, 0, 0
local mrq, mtk, mfl = 0, 0, 0
local own_state, model_state
if mf then
  local v = redis.call('HMGET', KEYS[1], 'p', mf)
  own_state, model_state = v[1], v[2]
else
  own_state = redis.call('HGET', KEYS[1], 'p')
end
if own_state and #own_state == 64 then
  rq, tk, fl, reserved, spent, kind, ends, nx = unpack('<dddddddd', own_state)
end
if model_state and #model_state == 24 then mrq, mtk, mfl = unpack('<ddd', model_state) end
local own_dirty, model_dirty = false, false
-- A check's (or read's) replies, and the new leases' fields and ends.
local n, out, leases = 0, nil, nil

if op == 'settle' then
  -- No clock: nothing here depends on the time.
  local reconciled, ended, reserved_tokens, used_tokens, used_usd, own_tpm, model_tpm, budget, settle_budget,
        reserved_usd = unpack('<dddddddddd', ARGV[2])
  reconciled, ended, settle_budget = reconciled == 1, ended == 1, budget > 0 and settle_budget == 1
  local member = ARGV[4] or ''
  -- Gone already when its lease ran out: a check gave back what it held.
  local held = member ~= '' and (ended or settle_budget) and redis.call('HDEL', KEYS[1], member) == 1
  local flags = held and string.match(member, '^l:[^|]*|[^|]*|([^|]*)|') or ''
  if reconciled then
    -- The tokens used in place of those reserved.
    if own_tpm > 0 then
      tk = tk + (used_tokens - reserved_tokens) * 60000 / own_tpm
      own_dirty = true
    end
    if model and model_tpm > 0 then
      mtk = mtk + (used_tokens - reserved_tokens) * 60000 / model_tpm
      model_dirty = true
    end
  end
  if ended and find(flags, 'o', 1, true) then
    fl = max(0, fl - 1)
    own_dirty = true
  end
  if ended and model and find(flags, 'm', 1, true) then
    mfl = max(0, mfl - 1)
    model_dirty = true
  end
  if settle_budget then
    local usd = budget == 1
    local amount = usd and reserved_usd or reserved_tokens
    if find(flags, 'b', 1, true) then reserved = max(0, reserved - amount) end
    -- Reconciled: what the answer used; else what was reserved counts as used.
    local used = amount
    if reconciled then used = usd and used_usd or used_tokens end
    spent = spent + used
    own_dirty = true
  end
else
  -- check or read: on the server's clock.
  local t = redis.call('TIME')
  local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)

  -- Leases that ran out give back what they held: a place in flight, a
  -- reservation. Looked for only once the first of them may have.
  if nx > 0 and now >= nx then
    local all = redis.call('HGETALL', KEYS[1])
    local gone, first, models = {}, 0, {}
    for i = 1, #all, 2 do
      local prefix = string.sub(all[i], 1, 2)
      if prefix == 'm:' then
        models[all[i]] = all[i + 1]
      elseif prefix == 'l:' then
        local e = #all[i + 1] == 8 and unpack('<d', all[i + 1]) or 0
        if e <= now then
          gone[#gone + 1] = all[i]
        elseif first == 0 or e < first then
          first = e
        end
      end
    end
    if #gone > 0 then
      local others = {}  -- places in flight of other models
      for _, g in ipairs(gone) do
        local _, amount, flags, of = string.match(g, '^l:([^|]*)|([^|]*)|([^|]*)|(.*)$')
        if flags then
          if find(flags, 'o', 1, true) then fl = fl - 1 end
          if find(flags, 'b', 1, true) then reserved = reserved - (tonumber(amount) or 0) end
          if find(flags, 'm', 1, true) then
            if of == model then
              mfl = mfl - 1
              model_dirty = true
            else
              others[of] = (others[of] or 0) + 1
            end
          end
        end
      end
      fl, mfl, reserved = max(0, fl), max(0, mfl), max(0, reserved)
      for of, n in pairs(others) do
        local f = 'm:' .. of
        local v = models[f]
        if v and #v == 24 then
          local a, b, c = unpack('<ddd', v)
          redis.call('HSET', KEYS[1], f, pack('<ddd', a, b, max(0, c - n)))
        end
      end
      for i = 1, #gone, 1000 do redis.call('HDEL', KEYS[1], list(gone, i, math.min(i + 999, #gone))) end
    end
    nx = first
    own_dirty = true
  end

  -- Each check in turn (a run may carry several of one profile and model,
  -- asked at once on one connection), as if each were a run of its own: its
  -- numbers are the i-th twelve of ARGV[2], its lease's field ARGV[3 + i].
  local read = op == 'read'
  n = read and 1 or #ARGV[2] / 96
  out = {}
  for i = 1, n do
    local lease, tokens, usd, rpm, tpm, flight, mrpm, mtpm, mflight, budget, amount, code
    if read then
      budget, code = unpack('<dd', ARGV[2])
    else
      lease, tokens, usd, rpm, tpm, flight, mrpm, mtpm, mflight, budget, amount, code =
          unpack('<dddddddddddd', ARGV[2], (i - 1) * 96 + 1)
    end

    -- The budget's period as it stands: the one named last holds until its
    -- end; a new one (another end, or another kind) starts from nothing spent.
    if budget > 0 and (kind ~= code or now >= ends) then
      local floor = math.floor
      local today = floor(now / 86400000)
      local period_end
      if code == 1 then
        period_end = (today + 1) * 86400000
      elseif code == 2 then
        -- ISO weeks: Monday to Sunday (1970-01-01 was a Thursday).
        period_end = (today - ((today + 3) % 7) + 7) * 86400000
      else
        -- The first day of the next month: today's civil date (proleptic
        -- Gregorian), then the days to the first of the month after.
        local z = today + 719468
        local era = floor(z / 146097)
        local doe = z - era * 146097
        local yoe = floor((doe - floor(doe / 1460) + floor(doe / 36524) - floor(doe / 146096)) / 365)
        local y = yoe + era * 400
        local doy = doe - (365 * yoe + floor(yoe / 4) - floor(yoe / 100))
        local mp = floor((5 * doy + 2) / 153)
        local m = mp < 10 and mp + 3 or mp - 9
        if m <= 2 then y = y + 1 end
        y, m = m == 12 and y + 1 or y, m % 12 + 1
        if m <= 2 then y = y - 1 end
        era = floor(y / 400)
        yoe = y - era * 400
        mp = m > 2 and m - 3 or m + 9
        doy = floor((153 * mp + 2) / 5)
        period_end = (era * 146097 + yoe * 365 + floor(yoe / 4) - floor(yoe / 100) + doy - 719468) * 86400000
      end
      if kind ~= code or ends ~= period_end then spent = 0 end
      kind, ends = code, period_end
      own_dirty = true
    end

    -- The decision: the first limit that refuses, or none (all or nothing:
    -- every limit is checked before any is taken). Rates are GCRA: a request
    -- of cost c at rate r/min moves the theoretical arrival time by c *
    -- 60000/r from now or from where it stands; it fits while that stays
    -- within a minute of now.
    local refused, scope, wait = 0, 0, 0
    if not read then
      if not model then mrpm, mtpm, mflight = 0, 0, 0 end
      local nrq, ntk, nmrq, nmtk = rq, tk, mrq, mtk
      if rpm > 0 then nrq = max(rq, now) + 60000 / rpm end
      if tpm > 0 then ntk = max(tk, now) + math.min(tokens, tpm) * 60000 / tpm end
      if mrpm > 0 then nmrq = max(mrq, now) + 60000 / mrpm end
      if mtpm > 0 then nmtk = max(mtk, now) + math.min(tokens, mtpm) * 60000 / mtpm end
      if flight > 0 and fl >= flight then
        refused, scope, wait = 1, 1, 1000
      elseif nrq - now > 60000.001 then
        refused, scope, wait = 2, 1, nrq - 60000 - now
      elseif ntk - now > 60000.001 then
        refused, scope, wait = 3, 1, ntk - 60000 - now
      elseif mflight > 0 and mfl >= mflight then
        refused, scope, wait = 1, 2, 1000
      elseif nmrq - now > 60000.001 then
        refused, scope, wait = 2, 2, nmrq - 60000 - now
      elseif nmtk - now > 60000.001 then
        refused, scope, wait = 3, 2, nmtk - 60000 - now
      elseif budget > 0 and spent + reserved >= amount then
        refused, scope, wait = 4, 1, ends - now
      else
        -- Taken, every one.
        if rpm > 0 or tpm > 0 then own_dirty = true end
        if mrpm > 0 or mtpm > 0 then model_dirty = true end
        rq, tk, mrq, mtk = nrq, ntk, nmrq, nmtk
        if flight > 0 then
          fl = fl + 1
          own_dirty = true
        end
        if mflight > 0 then
          mfl = mfl + 1
          model_dirty = true
        end
        if budget > 0 then
          reserved = reserved + (budget == 1 and usd or tokens)
          own_dirty = true
        end
        local member = ARGV[3 + i]
        if member ~= '' then
          local lease_end = now + lease
          leases = leases or {}
          leases[#leases + 1] = member
          leases[#leases + 1] = pack('<d', lease_end)
          if nx == 0 or lease_end < nx then nx = lease_end end
          own_dirty = true
        end
      end
    end
    local c = math.ceil
    local shown = budget > 0 and (read or refused == 4)
    out[i] = pack('<dddddddddddddd', refused == 0 and 1 or 0, refused, scope, c(wait), now, c(rq), c(tk), fl, c(mrq),
                  c(mtk), mfl, shown and spent or 0, shown and reserved or 0, budget > 0 and ends or 0)
  end
end

-- The state written once, with the new leases.
if own_dirty or model_dirty then
  local own = own_dirty and pack('<dddddddd', rq, tk, fl, reserved, spent, kind, ends, nx)
  local mine = model_dirty and pack('<ddd', mrq, mtk, mfl)
  if leases then
    local set = {}
    if own then set[1], set[2] = 'p', own end
    if mine then set[#set + 1], set[#set + 2] = mf, mine end
    for j = 1, #leases do set[#set + 1] = leases[j] end
    redis.call('HSET', KEYS[1], list(set))
  elseif own and mine then
    redis.call('HSET', KEYS[1], 'p', own, mf, mine)
  elseif own then
    redis.call('HSET', KEYS[1], 'p', own)
  else
    redis.call('HSET', KEYS[1], mf, mine)
  end
end
if op == 'settle' then return 1 end
return n == 1 and out[1] or table.concat(out)
