// The dashboard: the request log (live), the routing split, latency
// percentiles, tokens per model and the upstreams' rate limits. Everything
// comes from the gateway's own endpoints: /requests, /requests/stream,
// /metrics and /stats. Caller-supplied text is only ever set as textContent.
'use strict';

const WINDOW_S = 15 * 60;  // the routing chart's span
const BUCKET_S = 30;
const MAX_RECORDS = 1000;  // as the gateway's ring
const MAX_ROWS = 300;

const records = [];  // oldest first
let lastId = 0;
let run = '';  // the gateway's run the ids belong to (ids start over with each run)
let charts = {};
let chartsDirty = true;

const $ = (id) => document.getElementById(id);

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function css(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function count(n) {
  if (n === undefined || n === null || Number.isNaN(n)) return '–';
  if (n < 1000) return String(Math.round(n));
  if (n < 999500) return (n / 1e3).toFixed(n < 9950 ? 1 : 0) + 'k';
  if (n < 999500000) return (n / 1e6).toFixed(n < 9950000 ? 1 : 0) + 'M';
  return (n / 1e9).toFixed(1) + 'G';
}

function ms(v, digits) {
  if (v === undefined || v === null || Number.isNaN(v)) return '–';
  return v.toFixed(digits ?? (v < 10 ? 2 : v < 100 ? 1 : 0));
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1));
  return sorted[i];
}

function seconds(r) {
  return Date.parse(r.time) / 1000;
}

// ---- the request log

function add(r) {
  if (r.id <= lastId) return false;
  lastId = r.id;
  records.push(r);
  if (records.length > MAX_RECORDS) records.splice(0, records.length - MAX_RECORDS);
  return true;
}

function routeCell(r) {
  const td = el('td', null, 'route');
  td.appendChild(el('span', r.route, 'badge ' + r.route));
  if (r.fallback) {
    const b = el('span', 'fallback: ' + r.fallback.replace('_', ' '), 'badge fallback');
    b.title = r.fallback === 'context_overflow'
      ? 'The local server was meant to answer, but the conversation is larger than its context: ' +
        'raise llm.max_context (and the local server\'s context); the INFO line "exceed local budget" says to how much'
      : 'The local server was meant to answer';
    td.appendChild(b);
  }
  return td;
}

// A model's name, cut to the column's width; the whole name on hover.
function modelCell(name) {
  const td = el('td', null, 'model');
  td.appendChild(el('span', name, 'cut'));
  td.title = name;
  return td;
}

function row(r, fresh) {
  const tr = el('tr', null, fresh ? 'new' : '');
  tr.dataset.id = r.id;
  tr.dataset.route = r.route;
  const t = new Date(r.time);
  tr.appendChild(el('td', t.toLocaleTimeString(), 'mono'));
  tr.appendChild(el('td', r.dialect + (r.stream ? ' · stream' : ''), 'breaks'));
  tr.appendChild(modelCell(r.model || '–'));
  tr.appendChild(routeCell(r));
  tr.appendChild(el('td', r.upstream ?? '–'));
  tr.appendChild(modelCell(r.answered_by ?? '–'));
  tr.appendChild(el('td', r.intent ? `${r.intent} ${r.confidence.toFixed(2)}` : '–', 'breaks'));
  const status = el('td', r.status + (r.ending !== 'complete' ? ' ' + r.ending.replace('_', ' ') : ''),
                    'status' + (r.status >= 400 || r.ending !== 'complete' ? ' status-err' : ''));
  if (r.error) {
    // Why it was refused or failed: the error's code and message.
    const reason = el('span', r.error.message || r.error.code, 'reason');
    reason.title = `${r.error.code}: ${r.error.message}`;
    status.appendChild(reason);
  }
  tr.appendChild(status);
  tr.appendChild(el('td', count(r.input_tokens) + (r.tokens_estimated ? '~' : ''), 'num'));
  tr.appendChild(el('td', count(r.output_tokens), 'num'));
  tr.appendChild(el('td', ms(r.ttfb_ms), 'num'));
  tr.appendChild(el('td', ms(r.total_ms), 'num'));
  tr.appendChild(el('td', ms(r.gateway_ms, 3), 'num'));
  tr.appendChild(el('td', count(r.bytes), 'num minor'));
  tr.appendChild(el('td', r.profile ?? '–', 'minor'));
  return tr;
}

function renderTable() {
  const body = $('requests').tBodies[0];
  body.replaceChildren(...records.slice(-MAX_ROWS).reverse().map((r) => row(r, false)));
}

function prepend(r) {
  const body = $('requests').tBodies[0];
  body.insertBefore(row(r, true), body.firstChild);
  while (body.rows.length > MAX_ROWS) body.deleteRow(body.rows.length - 1);
}

// ---- charts

function axis() {
  return { stroke: css('--muted'), grid: { stroke: css('--grid'), width: 1 }, ticks: { stroke: css('--grid') } };
}

function width(id) {
  return Math.max(240, $(id).clientWidth);
}

function routingData() {
  const now = Math.floor(Date.now() / 1000 / BUCKET_S) * BUCKET_S;
  const n = WINDOW_S / BUCKET_S;
  const xs = [];
  const local = new Array(n).fill(0);
  const remote = new Array(n).fill(0);
  const fallback = new Array(n).fill(0);
  for (let i = 0; i < n; i++) xs.push(now - (n - 1 - i) * BUCKET_S);
  // Where each request was answered (2xx), as the cards and the status line
  // count: a refused or failed request is in none of the bars.
  for (const r of records) {
    const i = Math.floor((seconds(r) - xs[0]) / BUCKET_S);
    if (i < 0 || i >= n || r.status < 200 || r.status >= 300) continue;
    if (r.route === 'local') local[i]++;
    else if (r.route === 'none') continue;
    else if (r.fallback) fallback[i]++;
    else remote[i]++;
  }
  // Stacked: each series is drawn from 0 to its running total.
  const s1 = local;
  const s2 = local.map((v, i) => v + remote[i]);
  const s3 = s2.map((v, i) => v + fallback[i]);
  return { data: [xs, s3, s2, s1], raw: [xs, fallback, remote, local] };
}

function makeRouting() {
  const { data, raw } = routingData();
  const bars = uPlot.paths.bars({ size: [0.8, 40] });
  const series = (label, color, k) => ({
    label, stroke: color, fill: color, paths: bars, points: { show: false },
    value: (u, v, si, i) => (i === null ? '' : String(charts.routingRaw[k][i])),
  });
  charts.routingRaw = raw;
  return new uPlot({
    width: width('chart-routes'), height: 220,
    scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(4, max)] } },
    axes: [axis(), axis()],
    series: [{ value: (u, v) => (v === null || v === undefined ? '' : new Date(v * 1000).toLocaleTimeString()) },
             series('fallback', css('--fallback'), 1), series('remote', css('--remote'), 2),
             series('local', css('--local'), 3)],
    // The series' names only: no "Time" row, no values waiting for a hover.
    legend: { live: false },
  }, data, $('chart-routes'));
}

function latencyData() {
  const recent = records.slice(-300);
  return [recent.map(seconds), recent.map((r) => Math.max(r.ttfb_ms, 0.001)),
          recent.map((r) => Math.max(r.gateway_ms, 0.001))];
}

function makeLatency() {
  const dots = (label, color) => ({
    label, stroke: color, paths: () => null, points: { show: true, size: 5, fill: color },
  });
  return new uPlot({
    width: width('chart-latency'), height: 150,
    scales: { x: { time: true }, y: { distr: 3 } },
    // A log scale: only the powers of ten are labelled, so labels never crowd.
    axes: [axis(), Object.assign(axis(), {
      size: 56, space: 24,
      values: (u, v) => v.map((x) => (Math.abs(Math.log10(x) - Math.round(Math.log10(x))) < 1e-9 ? ms(x) : '')),
    })],
    series: [{}, dots('first byte ms', css('--remote')), dots('gateway ms', css('--local'))],
    legend: { live: false },
  }, latencyData(), $('chart-latency'));
}

let modelNames = [];

function modelData(stats) {
  const entries = Object.entries(stats?.per_model ?? {})
    .map(([name, m]) => ({ name, input: m.input_tokens, output: m.output_tokens }))
    .sort((a, b) => (b.input + b.output) - (a.input + a.output))
    .slice(0, 12);
  modelNames = entries.map((e) => e.name);
  return [entries.map((e, i) => i), entries.map((e) => e.input + e.output), entries.map((e) => e.input)];
}

// The models' names on the axis, cut to the room each bar has: in the
// middle, since names of one family share their start and differ at the
// end ("gemini-2…-pro", "gemini-2…-flash"); names still alike are numbered.
function modelLabels(names, room) {
  const chars = Math.max(6, Math.floor(room / 7));
  const cut = (name) => {
    if (name.length <= chars) return name;
    const head = Math.ceil((chars - 1) / 2);
    return name.slice(0, head) + '…' + name.slice(name.length - (chars - 1 - head));
  };
  const labels = names.map(cut);
  const seen = new Map();
  for (const l of labels) seen.set(l, (seen.get(l) ?? 0) + 1);
  const nth = new Map();
  return labels.map((l) => {
    if (seen.get(l) === 1) return l;
    nth.set(l, (nth.get(l) ?? 0) + 1);
    return `${nth.get(l)}: ${l}`;
  });
}

function makeModels(stats) {
  const bars = uPlot.paths.bars({ size: [0.6, 60] });
  return new uPlot({
    width: width('chart-models'), height: 220,
    scales: { x: { time: false, range: (u) => [-0.5, Math.max(modelNames.length, 1) - 0.5] },
              y: { range: (u, min, max) => [0, Math.max(10, max)] } },
    axes: [Object.assign(axis(), {
      values: (u, splits) => {
        const labels = modelLabels(modelNames, u.bbox.width / devicePixelRatio / Math.max(modelNames.length, 1));
        return splits.map((i) => (Number.isInteger(i) && labels[i] !== undefined ? labels[i] : ''));
      },
      space: 40,
    }), Object.assign(axis(), { values: (u, v) => v.map(count), size: 60 })],
    series: [{ value: (u, i) => (i === null ? '' : modelNames[i] ?? '') },
             { label: 'input + output tokens', stroke: css('--remote'), fill: css('--remote'), paths: bars, points: { show: false },
               value: (u, v) => (v === null || v === undefined ? '' : count(v)) },
             { label: 'input tokens', stroke: css('--local'), fill: css('--local'), paths: bars, points: { show: false },
               value: (u, v) => (v === null || v === undefined ? '' : count(v)) }],
    legend: { live: false },
  }, modelData(stats), $('chart-models'));
}

let lastStats = null;

function buildCharts() {
  for (const c of ['routes', 'latency', 'models']) {
    charts[c]?.destroy();
    $('chart-' + c).replaceChildren();
  }
  charts.routes = makeRouting();
  charts.latency = makeLatency();
  charts.models = makeModels(lastStats);
}

function refreshCharts() {
  if (!charts.routes) return;
  const { data, raw } = routingData();
  charts.routingRaw = raw;
  charts.routes.setData(data);
  charts.latency.setData(latencyData());
  chartsDirty = false;
}

function renderLatency() {
  const sorted = (xs) => xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  const streams = records.filter((r) => r.stream && r.status >= 200 && r.status < 300);
  const rows = [
    ['First token (streams)', sorted(streams.map((r) => r.ttfb_ms)), undefined],
    ['Total', sorted(records.map((r) => r.total_ms)), undefined],
    ['Gateway overhead', sorted(records.map((r) => r.gateway_ms)), 3],
  ];
  $('latency').tBodies[0].replaceChildren(...rows.map(([name, xs, digits]) => {
    const tr = el('tr');
    tr.appendChild(el('td', name));
    for (const p of [0.5, 0.9, 0.99]) tr.appendChild(el('td', ms(percentile(xs, p), digits), 'num'));
    return tr;
  }));
}

// ---- totals (/metrics) and upstreams (/stats)

function parseMetrics(text) {
  const out = [];
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$/.exec(line);
    if (!m) continue;
    const labels = {};
    for (const l of (m[2] ?? '').matchAll(/([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g)) labels[l[1]] = l[2];
    out.push({ name: m[1], labels, value: Number(m[3]) });
  }
  return out;
}

function renderTotals(samples) {
  for (const v of document.querySelectorAll('.kpi .value.loading')) v.classList.remove('loading');
  const sum = (name, pred) => samples.filter((s) => s.name === name && (!pred || pred(s.labels)))
    .reduce((a, s) => a + s.value, 0);
  const all = sum('corvanth_requests_total');
  // Answered (2xx) locally or remotely, and the rest: the three add up.
  const local = sum('corvanth_requests_total', (l) => l.route === 'local' && l.status_class === '2xx');
  const remote = sum('corvanth_requests_total', (l) => (l.route === 'remote' || l.route === 'bypass') && l.status_class === '2xx');
  const failed = all - local - remote;
  const refused = sum('corvanth_requests_total', (l) => l.status_class === '4xx');
  // Of the remote answers, those the local server was meant to give.
  const fallbacks = sum('corvanth_answered_fallbacks_total');
  const localTokens = sum('corvanth_local_tokens_total');
  const allTokens = sum('gen_ai_client_token_usage_sum');
  const share = (n) => (all ? Math.round((100 * n) / all) + '% of requests' : '');
  $('k-requests').textContent = count(all);
  $('k-requests-sub').textContent = 'since start';
  $('k-local').textContent = count(local);
  $('k-local-sub').textContent = share(local);
  $('k-remote').textContent = count(remote);
  $('k-remote-sub').textContent = share(remote);
  $('k-failed').textContent = count(failed);
  $('k-failed-sub').textContent = failed ? `${count(refused)} refused · ${count(failed - refused)} failed` : 'none';
  $('k-fallback').textContent = count(fallbacks);
  $('k-fallback-sub').textContent = fallbacks ? samples.filter((s) => s.name === 'corvanth_answered_fallbacks_total' && s.value)
    .map((s) => `${s.labels.reason.replace('_', ' ')} ${s.value}`).join(' · ') : 'none';
  $('k-tokens-local').textContent = count(localTokens);
  $('k-tokens-local-sub').textContent = allTokens ? `${Math.round((100 * localTokens) / allTokens)}% of ${count(allTokens)} tokens` : '';
  $('k-streams').textContent = count(sum('corvanth_open_streams'));
}

// Dollars: cents from $1 up, three figures below it, none for nothing.
function usd(n) {
  if (n === undefined || n === null || !Number.isFinite(n)) return '–';
  if (n === 0) return '$0';
  if (n >= 1) return '$' + n.toFixed(2);
  return '$' + Number(n.toPrecision(3));
}

function percent(part, whole) {
  return whole ? Math.round((100 * part) / whole) + '%' : '–';
}

// Limits held in Redis: a banner while it cannot be reached (/stats state).
function renderState(stats) {
  const s = stats.state ?? {};
  const banner = $('state-banner');
  const away = s.backend === 'redis' && s.reachable === false;
  banner.hidden = !away;
  if (!away) return;
  banner.textContent = s.on_unavailable === 'closed'
    ? `Redis cannot be reached: requests of limited profiles are refused (503). ${count(s.unavailable_requests ?? 0)} so far.`
    : `Redis cannot be reached: limits are counted by this gateway alone until it answers. ${count(s.unavailable_requests ?? 0)} requests so far.`;
}

// Spend and savings (/stats): the cards, and a row per model and per profile.
function renderSpend(stats) {
  const models = Object.entries(stats.per_model ?? {});
  const profiles = Object.entries(stats.per_profile ?? {});
  const total = models.reduce((a, [, m]) => a + (m.cost_usd ?? 0), 0);
  const unpriced = models.reduce((a, [, m]) => a + (m.unpriced_requests ?? 0), 0);
  $('k-spend').textContent = usd(total);
  $('k-spend').classList.remove('loading');
  $('k-spend-sub').textContent = unpriced ? `${count(unpriced)} unpriced request${unpriced === 1 ? '' : 's'}` : 'every answer priced';
  $('k-saved').textContent = usd(stats.local_savings_usd ?? 0);
  $('k-saved').classList.remove('loading');
  $('k-saved-sub').textContent = "at the asked models' prices";
  // A profile's limits: each rate's use of it, and its budget this period.
  const limitsText = (l) => {
    if (!l) return '–';
    const parts = [['requests_per_minute', 'req/min'], ['tokens_per_minute', 'tok/min'], ['max_in_flight', 'in flight']]
      .filter(([k]) => l[k]).map(([k, label]) => `${label} ${count(l[k].used)} of ${count(l[k].limit)}`);
    return parts.join(' · ') || '–';
  };
  const budgetText = (l) => {
    if (l?.budget_usd) return `${usd(l.budget_usd.spent)} of ${usd(l.budget_usd.limit)}`;
    if (l?.budget_tokens) return `${count(l.budget_tokens.spent)} of ${count(l.budget_tokens.limit)} tokens`;
    return '–';
  };
  const rows = (entries, withLimits) => entries.map(([name, u]) => {
    const tr = el('tr');
    // Model names may be long enough to break; profile names are short.
    tr.appendChild(el('td', name, withLimits ? 'mono' : 'mono wrap'));
    tr.appendChild(el('td', count((u.requests ?? 0) + (u.stream_requests ?? 0)), 'num'));
    tr.appendChild(el('td', count(u.input_tokens), 'num'));
    const hits = el('td', percent(u.cache_read_tokens ?? 0, u.input_tokens ?? 0), 'num');
    hits.title = `${u.cache_read_tokens ?? 0} of ${u.input_tokens ?? 0} input tokens read from a prompt cache`;
    tr.appendChild(hits);
    // A model without a price is unpriced, not free.
    const unpriced = u.unpriced_requests ? `${count(u.unpriced_requests)} unpriced` : '';
    const cost = !unpriced ? usd(u.cost_usd) : u.cost_usd ? `${usd(u.cost_usd)} + ${unpriced}` : unpriced;
    tr.appendChild(el('td', cost, 'num'));
    if (withLimits) {
      tr.appendChild(el('td', limitsText(u.limits), 'wrap'));
      const budget = el('td', budgetText(u.limits), 'num');
      const b = u.limits?.budget_usd ?? u.limits?.budget_tokens;
      if (b) budget.title = `period ${b.period}, renews ${new Date(b.renews_at).toLocaleString()}`;
      tr.appendChild(budget);
    }
    return tr;
  });
  const none = (n) => {
    const tr = el('tr');
    tr.appendChild(el('td', 'none yet', 'muted'));
    tr.lastChild.colSpan = n;
    return [tr];
  };
  $('spend-models').tBodies[0].replaceChildren(...(models.length ? rows(models) : none(5)));
  $('spend-profiles').tBodies[0].replaceChildren(...(profiles.length ? rows(profiles, true) : none(7)));
}

// A pooled upstream's state and each of its keys (by position), e.g.
// "skipped until 12:00:31 · 9 calls, 3 failed, 2 retried\nkey 1: cooling until 12:00:45".
function healthOf(h) {
  if (!h) return '';
  const at = (t) => (t ? ` until ${new Date(t).toLocaleTimeString()}` : '');
  const lines = [`${h.state}${at(h.until)} · ${h.calls} calls, ${h.failures} failed, ${h.retries} retried`];
  for (const k of h.keys ?? []) lines.push(`key ${k.key}: ${k.state}${at(k.until)} · ${k.calls} calls`);
  return lines.join('\n');
}

function renderUpstreams(stats) {
  const limitsOf = (models) => {
    const seen = {};
    for (const m of models) Object.assign(seen, stats.per_model?.[m]?.rate_limits ?? {});
    return Object.entries(seen).map(([k, v]) => `${k.replace(/^x-ratelimit-/, '')}: ${v}`).join('\n');
  };
  const rows = [{ name: 'local', url: stats.local_llm, models: [] },
                ...(stats.upstreams ?? []),
                { name: 'default', url: stats.upstream, models: [] }];
  $('upstreams').tBodies[0].replaceChildren(...rows.map((u) => {
    const tr = el('tr');
    tr.appendChild(el('td', u.name));
    tr.appendChild(el('td', u.url, 'mono wrap'));
    tr.appendChild(el('td', u.models.join(', ') || '–', 'wrap'));
    tr.appendChild(el('td', limitsOf(u.models) || '–', 'mono wrap'));
    tr.appendChild(el('td', healthOf(u.health) || '–', 'mono wrap'));
    return tr;
  }));
}

async function poll() {
  try {
    const [metrics, stats] = await Promise.all([
      fetch('/metrics').then((r) => r.text()),
      fetch('/stats').then((r) => r.json()),
    ]);
    renderTotals(parseMetrics(metrics));
    renderState(stats);
    renderSpend(stats);
    renderUpstreams(stats);
    const first = lastStats === null;
    lastStats = stats;
    if (first) {
      buildCharts();
    } else {
      charts.models.setData(modelData(stats));
    }
  } catch (e) {
    $('live').textContent = 'gateway unreachable';
    $('live').className = 'pill off';
  }
}

// ---- start

function listen() {
  const feed = new EventSource('/requests/stream?after=' + (run ? run + ':' : '') + lastId);
  feed.onopen = () => {
    $('live').textContent = 'live';
    $('live').className = 'pill on';
  };
  // The gateway started anew: its ids start over, so does the page.
  feed.addEventListener('reset', (e) => {
    run = e.lastEventId.split(':')[0];
    records.length = 0;
    lastId = 0;
    renderTable();
    renderLatency();
    chartsDirty = true;
  });
  feed.addEventListener('request', (e) => {
    run = e.lastEventId.split(':')[0];
    const r = JSON.parse(e.data);
    if (add(r)) {
      prepend(r);
      chartsDirty = true;
    }
  });
  feed.onerror = () => {
    $('live').textContent = 'reconnecting';
    $('live').className = 'pill off';
    feed.close();
    setTimeout(listen, 2000);
  };
}

async function start() {
  $('since').textContent = 'opened ' + new Date().toLocaleTimeString();
  try {
    const log = await fetch('/requests?limit=' + MAX_RECORDS).then((r) => r.json());
    run = log.run ?? '';
    for (const r of log.requests.slice().reverse()) add(r);
  } catch (e) {
    // The feed still starts.
  }
  renderTable();
  renderLatency();
  await poll();
  listen();
  setInterval(poll, 3000);
  setInterval(() => {
    if (!chartsDirty) return;
    renderLatency();
    refreshCharts();
  }, 1000);
  setInterval(() => { chartsDirty = true; }, BUCKET_S * 1000);
  let resizeTimer = 0;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(buildCharts, 150);
  });
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', buildCharts);
}

start();
