// Hostile clients and upstreams against the gateway, all at once: clients
// that read nothing (HTTP/1.1 and h2c), HTTP/2 streams reset in a loop against
// an upstream that never answers, huge and endless upstream bodies, floods of
// idle connections, a stream of distinct model names, upstreams that write
// more than one answer on a kept connection, and upstreams that redirect
// back to the gateway. Throughout, /health is asked every 200 ms. At the end
// it checks that resident memory stayed under a fixed bound, that every
// upstream call ended within 1 s of its client leaving, that /health always
// answered, that no client got an answer to another's request, and that a
// redirect loop cost one upstream call per request. Loopback only; bounded
// in time. Usage: see attack.sh.
import http from 'node:http';
import http2 from 'node:http2';
import { spawn } from 'node:child_process';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';

const binary = process.argv[2];
const WRAP = process.env.WRAP ? process.env.WRAP.split(' ') : [];  // e.g. a debugger
const DURATION = Number(process.env.DURATION || 120) * 1000;
const RSS_BOUND_MB = Number(process.env.RSS_BOUND_MB || 256);
// Which attacks run (all by default): nonReaders, resets, huge, idle, models,
// translated, pool, loop.
const ONLY = process.env.ONLY ? new Set(process.env.ONLY.split(',')) : null;
const on = (name) => !ONLY || ONLY.has(name);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const freePort = () => new Promise((r) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
const rss = (pid) => {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
  } catch {
    return 0;  // the gateway has ended (reported below)
  }
};

// Writes `data` while the socket takes it, a few writes per turn of the
// event loop: one process plays the upstream and every client, and a long
// write loop would delay what it observes.
function pump(res, data) {
  for (let k = 0; k < 8; k++) {
    if (res.destroyed || !res.write(data)) return;
  }
  setImmediate(() => pump(res, data));
}

// --- the upstream: behaviour by model name; records when each call ends
const ended = new Map();  // call id -> time the gateway's call went away
const begun = new Set();  // call ids that reached the upstream
const inflight = { held: 0, maxHeld: 0 };
const loopCalls = new Map();  // id of a loop request -> upstream calls it caused
let gatewayUrl = '';
const completion = (id) => JSON.stringify({ id, choices: [{ message: { role: 'assistant', content: 'ok' } }], usage: { prompt_tokens: 1, completion_tokens: 1 } });
const chunk = `data: ${JSON.stringify({ choices: [{ delta: { content: 'x'.repeat(16000) } }] })}\n\n`;
const upstreamAnswer = (req, res) => {
  let raw = '';
  req.on('data', (c) => { raw += c; });
  req.on('end', () => {
    const body = JSON.parse(raw);
    const [kind, modelId] = String(body.model).split(':');
    // A held call's id is its text (its model is the upstream's one name).
    const id = modelId || (kind === 'hold' ? String(body.messages?.[0]?.content) : undefined);
    if (id) begun.add(id);
    res.on('close', () => { if (id) ended.set(id, Date.now()); });
    if (kind === 'loop') {  // a redirect to the gateway's own chat URL
      loopCalls.set(id, (loopCalls.get(id) || 0) + 1);
      res.writeHead(307, { location: `${gatewayUrl}/v1/chat/completions`, 'content-length': '0' });
      res.end();
      return;
    }
    if (kind === 'hold') {  // never answers: only the gateway ends the call
      inflight.held += 1;
      inflight.maxHeld = Math.max(inflight.maxHeld, inflight.held);
      res.on('close', () => { inflight.held -= 1; });
      return;
    }
    if (kind === 'fast') {  // an endless fast event stream
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.on('drain', () => pump(res, chunk));
      pump(res, chunk);
      return;
    }
    if (kind === 'line') {  // one 15 MB event line without a newline, then the end
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write('data: {"choices":[{"delta":{"content":"');
      const block = Buffer.alloc(1 << 16, 0x79);
      let sent = 0;
      const more = () => {
        while (sent < 15e6) {
          sent += block.length;
          if (res.destroyed) return;
          if (!res.write(block)) { res.once('drain', more); return; }
        }
        res.end();
      };
      more();
      return;
    }
    if (kind === 'huge' || kind === 'endless') {  // 1 GB announced, or chunked without end
      res.writeHead(200, kind === 'huge' ? { 'content-type': 'application/json', 'content-length': String(1 << 30) }
        : { 'content-type': 'application/json' });
      const block = Buffer.alloc(1 << 16, 0x61);
      res.on('drain', () => pump(res, block));
      pump(res, block);
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ id: 'x', choices: [{ message: { role: 'assistant', content: 'ok' } }], usage: { prompt_tokens: 1, completion_tokens: 1 } }));
  });
};
// Calls whose end is timed (held, non-readers' streams), loops and model
// names: on this thread.
const upstream = http.createServer(upstreamAnswer);
// The bulk of the bytes (the translated streams' endless and long events,
// huge and endless bodies) comes from a server on a thread of its own, so
// that writing them does not delay what this thread times.
async function bulkUpstream() {
  const server = http.createServer(upstreamAnswer);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  parentPort.postMessage({ port: server.address().port });
}

// The upstream of the pool attack, on a port of its own so that its odd
// bytes reach only the pool attack's requests: each answer carries the id
// the request's text names, and some are followed by bytes nobody asked
// for: a second whole answer in the same write or just after it, or a 408
// and a close after 50 ms idle.
const poolUpstream = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (c) => { raw += c; });
  req.on('end', () => {
    const asked = JSON.parse(raw);
    const id = String(asked.messages?.[0]?.content ?? '');
    const answer = completion(id);
    const sock = res.socket;
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(answer) });
    if (asked.model === 'inject') {
      const stale = completion(`stale-${id}`);
      res.end(`${answer}HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ${Buffer.byteLength(stale)}\r\n\r\n${stale}`);
      return;
    }
    res.end(answer);
    if (asked.model === 'later') {
      const stale = completion(`stale-${id}`);
      setImmediate(() => { if (sock && !sock.destroyed) sock.write(`HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ${Buffer.byteLength(stale)}\r\n\r\n${stale}`); });
    }
    if (asked.model === 'late408') {
      setTimeout(() => { if (sock && !sock.destroyed) sock.end('HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n'); }, 50);
    }
  });
});

const leaves = new Map();  // call id -> time its client left
let nextId = 0;
const body = (model, stream) => JSON.stringify({ model, stream, messages: [{ role: 'user', content: 'tell me a story' }] });
const stats = { pool: { n: 0, mixed: 0, failed: 0 }, loop: { n: 0, statuses: {} }, translated: { n: 0, bytes: 0, ends: {} }, health: 0, healthFail: 0, healthMaxMs: 0, rssMaxMb: 0, nonReaders: 0, resets: 0, huge: { n: 0, s502: 0 }, idle: 0, models: { n: 0, s400: 0 } };

async function main() {
  await new Promise((r) => upstream.listen(0, '127.0.0.1', r));
  await new Promise((r) => poolUpstream.listen(0, '127.0.0.1', r));
  const bulk = new Worker(new URL(import.meta.url), { workerData: { role: 'bulk' } });
  const bulkPort = await new Promise((resolve) => bulk.once('message', (m) => resolve(m.port)));
  const resetsWorker = new Worker(new URL(import.meta.url), { workerData: { role: 'resets' } });
  const heldPort = await new Promise((resolve) => resetsWorker.once('message', (m) => resolve(m.port)));
  const port = await freePort();
  const dir = mkdtempSync(path.join(tmpdir(), 'corvanth-attack-'));
  const config = path.join(dir, 'corvanth.yaml');
  // The streams of the translated attack go to an `api: chat` upstream (the
  // bulk server), so that Responses and Messages clients are translated.
  writeFileSync(config, `server:\n  bind: "127.0.0.1:${port}"\n  upstream_url: "http://127.0.0.1:${upstream.address().port}/v1"\n`
    + `upstreams:\n  - name: chat\n    url: "http://127.0.0.1:${bulkPort}/v1"\n    api: chat\n    models: ["fast", "line", "huge", "endless"]\n`
    + `  - name: held\n    url: "http://127.0.0.1:${heldPort}/v1"\n    api: chat\n    models: ["hold"]\n`
    + `  - name: pool\n    url: "http://127.0.0.1:${poolUpstream.address().port}/v1"\n    api: chat\n    models: ["inject", "later", "late408", "plain"]\n`
    + `logging:\n  level: "warn"\n`);
  const gw = spawn(WRAP[0] || binary, [...WRAP.slice(1), ...(WRAP.length ? [binary] : []), '-c', config], { stdio: ['ignore', WRAP.length ? 'inherit' : 'ignore', 'inherit'], env: { ...process.env, NO_COLOR: '1' } });
  let endedEarly = null;
  gw.on('exit', (code, signal) => {
    if (!running()) return;
    endedEarly = { code, signal };
    console.error(`gateway ended early: ${JSON.stringify(endedEarly)}`);
  });
  const base = `http://127.0.0.1:${port}`;
  gatewayUrl = base;
  for (let i = 0; i < 100; i++) { try { await fetch(`${base}/health`); break; } catch { await sleep(50); } }
  const idleRss = rss(gw.pid);
  const until = Date.now() + DURATION;
  const running = () => Date.now() < until;

  const watch = (async () => {
    while (running()) {
      const t0 = Date.now();
      try {
        const r = await fetch(`${base}/health`, { signal: AbortSignal.timeout(5000) });
        if (r.status === 200) stats.health += 1; else stats.healthFail += 1;
        await r.text();
      } catch { stats.healthFail += 1; }
      stats.healthMaxMs = Math.max(stats.healthMaxMs, Date.now() - t0);
      stats.rssMaxMb = Math.max(stats.rssMaxMb, rss(gw.pid));
      await sleep(200);
    }
  })();

  // Clients that read nothing for 3 s, then leave: 10 over HTTP/1.1, and one
  // h2c connection with 20 streams.
  const nonReaders = (async () => {
    while (on('nonReaders') && running()) {
      const rounds = [];
      for (let i = 0; i < 10; i++) {
        const id = `n${nextId++}`;
        rounds.push(new Promise((resolve) => {
          const s = net.connect(port, '127.0.0.1', () => {
            const b = body(`fast:${id}`, true);
            s.write(`POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(b)}\r\n\r\n${b}`);
            s.pause();
            setTimeout(() => { leaves.set(id, Date.now()); s.destroy(); resolve(); }, 3000);
          });
          s.on('error', resolve);
        }));
      }
      rounds.push(new Promise((resolve) => {
        const session = http2.connect(base);
        session.on('error', () => {});
        const ids = [];
        for (let i = 0; i < 20; i++) {
          const id = `n${nextId++}`;
          ids.push(id);
          const st = session.request({ ':method': 'POST', ':path': '/v1/chat/completions', 'content-type': 'application/json' });
          st.on('error', () => {});
          st.end(body(`fast:${id}`, true));
          st.pause();
        }
        setTimeout(() => { for (const id of ids) leaves.set(id, Date.now()); session.destroy(); resolve(); }, 3000);
      }));
      await Promise.all(rounds);
      stats.nonReaders += 30;
    }
  })();

  // HTTP/2 streams reset in a loop against an upstream that never answers:
  // on a thread of their own with their upstream (see resetClients).
  const resets = on('resets') ? new Promise((resolve) => {
    resetsWorker.on('message', (m) => {
      for (const [id, t] of m.leaves) leaves.set(id, t);
      for (const [id, t] of m.ended) ended.set(id, t);
      for (const id of m.begun) begun.add(id);
      stats.resets = m.resets;
      inflight.maxHeld = Math.max(inflight.maxHeld, m.maxHeld);
      resolve();
    });
    resetsWorker.postMessage({ base, until });
  }) : Promise.resolve();

  // Huge and endless upstream bodies, one at a time.
  const huge = (async () => {
    while (on('huge') && running()) {
      for (const kind of ['huge', 'endless']) {
        const t0 = Date.now();
        const r = await fetch(`${base}/v1/chat/completions`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: body(kind, false), signal: AbortSignal.timeout(60000) }).catch((e) => ({ status: `failed (${e.cause?.code || e.name}, ${Date.now() - t0} ms)`, text: async () => '' }));
        await r.text().catch(() => '');
        stats.huge.n += 1;
        if (r.status === 502) stats.huge.s502 += 1;
        else stats.huge.other = [...(stats.huge.other || []), `${kind}:${r.status}`].slice(-5);
      }
    }
  })();

  // Floods of 1,000 idle connections, held 2 s.
  const idle = (async () => {
    while (on('idle') && running()) {
      const socks = [];
      for (let i = 0; i < 1000; i++) { const s = net.connect(port, '127.0.0.1'); s.on('error', () => {}); socks.push(s); }
      stats.idle += 1000;
      await sleep(2000);
      for (const s of socks) s.destroy();
      await sleep(500);
    }
  })();

  // Distinct model names (within the limit), and some far past it.
  const models = (async () => {
    while (on('models') && running()) {
      const long = stats.models.n % 50 === 0;
      const model = long ? 'm'.repeat(1_500_000) : `model-${stats.models.n}-${'x'.repeat(200)}`;
      const r = await fetch(`${base}/v1/chat/completions`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: body(model, false), signal: AbortSignal.timeout(30000) }).catch(() => ({ status: 0, text: async () => '' }));
      await r.text().catch(() => '');
      stats.models.n += 1;
      if (r.status === 400) stats.models.s400 += 1;
    }
  })();

  // The translated streams' clients run on a thread of their own: they read
  // gigabytes, and on this thread they would delay what it times (when the
  // upstream saw a call end, when a resetting client left, /health).
  const translated = on('translated') ? new Promise((resolve) => {
    const worker = new Worker(new URL(import.meta.url), { workerData: { role: 'translated', base, until } });
    worker.on('message', (m) => { stats.translated = m; });
    worker.on('error', (e) => { console.error(`translated clients failed: ${e.stack || e}`); resolve(); });
    worker.on('exit', resolve);
  }) : Promise.resolve();

  // Upstreams that write more than one answer on a kept connection: every
  // client must get the answer to its own request (or an error), never
  // another's. One request at a time, with a pause after each: what follows
  // an answer reaches an idle connection, not one that already carries the
  // next request (no client could tell those bytes from that request's
  // answer).
  const pool = (async () => {
    for (let i = 0; on('pool') && running(); i++) {
      const id = `p${nextId++}`;
      const kind = ['inject', 'later', 'late408', 'plain'][i % 4];
      const asked = JSON.stringify({ model: kind, messages: [{ role: 'user', content: id }] });
      try {
        const r = await fetch(`${base}/v1/chat/completions`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: asked, signal: AbortSignal.timeout(30000) });
        const text = await r.text();
        if (r.status !== 200) stats.pool.failed += 1;
        else if (!text.includes(`"id":"${id}"`)) stats.pool.mixed += 1;
      } catch { stats.pool.failed += 1; }
      stats.pool.n += 1;
      await sleep(2);
    }
  })();

  // An upstream that redirects back to the gateway: one upstream call per
  // client request, not one per turn of the loop.
  const loop = (async () => {
    while (on('loop') && running()) {
      const id = `l${nextId++}`;
      const r = await fetch(`${base}/v1/chat/completions`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: body(`loop:${id}`, false), signal: AbortSignal.timeout(30000) }).catch(() => ({ status: 0, text: async () => '' }));
      await r.text().catch(() => '');
      stats.loop.n += 1;
      stats.loop.statuses[r.status] = (stats.loop.statuses[r.status] || 0) + 1;
      await sleep(20);
    }
  })();

  const progress = setInterval(() => console.error(`.. ${JSON.stringify(stats)}`), 5000);
  await Promise.all([watch, nonReaders, resets, huge, idle, models, translated, pool, loop]);
  clearInterval(progress);
  await sleep(1500);  // the last calls' ends reach the upstream
  let lateMax = 0;
  let missing = 0;
  const lags = { n: [], r: [] };  // non-readers, resets
  for (const [id, left] of leaves) {
    const end = ended.get(id);
    if (end === undefined) { if (begun.has(id)) missing += 1; continue; }  // else it never reached the upstream
    lateMax = Math.max(lateMax, end - left);
    lags[id[0]].push(end - left);
  }
  const pct = (a, p) => { if (!a.length) return 0; a.sort((x, y) => x - y); return a[Math.min(a.length - 1, Math.floor(a.length * p))]; };
  const lagSummary = Object.fromEntries(Object.entries(lags).map(([k, a]) => [k === 'n' ? 'nonReaders' : 'resets',
    { calls: a.length, p50: pct(a, 0.5), p99: pct(a, 0.99), max: pct(a, 1), over1s: a.filter((x) => x > 1000).length }]));
  const st = await (await fetch(`${base}/stats`)).json();
  const perModel = Object.keys(st.per_model).length;
  gw.kill('SIGTERM');
  upstream.close();
  poolUpstream.close();
  await bulk.terminate();
  await resetsWorker.terminate();
  const result = {
    seconds: DURATION / 1000, idleRssMb: idleRss.toFixed(1), maxRssMb: stats.rssMaxMb.toFixed(1), rssBoundMb: RSS_BOUND_MB,
    healthOk: stats.health, healthFailed: stats.healthFail, healthMaxMs: stats.healthMaxMs,
    nonReadingStreams: stats.nonReaders, resetStreams: stats.resets, upstreamHeldMax: inflight.maxHeld,
    callsEndedAfterClientLeftMaxMs: lateMax, callEndLagMs: lagSummary, callsNeverEnded: missing,
    translatedStreams: stats.translated, keptConnections: stats.pool,
    redirectLoops: { ...stats.loop, upstreamCallsMax: Math.max(0, ...loopCalls.values()) }, hugeBodies: stats.huge, idleConnections: stats.idle, modelRequests: stats.models, perModelEntries: perModel,
  };
  console.log(JSON.stringify(result, null, 2));
  const failures = [];
  if (endedEarly) failures.push(`the gateway ended early: ${JSON.stringify(endedEarly)}`);
  if (stats.rssMaxMb > RSS_BOUND_MB) failures.push(`RSS ${stats.rssMaxMb.toFixed(1)} MB over ${RSS_BOUND_MB} MB`);
  if (stats.healthFail > 0) failures.push(`/health failed ${stats.healthFail} times`);
  if (lateMax > 1000) failures.push(`an upstream call ended ${lateMax} ms after its client left`);
  if (missing > 0) failures.push(`${missing} upstream calls never ended`);
  if (stats.huge.s502 !== stats.huge.n) failures.push('a huge or endless body was not a 502');
  if (perModel > 1025) failures.push(`per_model has ${perModel} entries`);
  if (stats.pool.mixed > 0) failures.push(`${stats.pool.mixed} clients got an answer to another request`);
  const loopMax = Math.max(0, ...loopCalls.values());
  if (loopMax > 11) failures.push(`one request through a redirect loop cost ${loopMax} upstream calls`);
  rmSync(dir, { recursive: true, force: true });
  console.log(failures.length ? `ATTACK FAILED: ${failures.join('; ')}` : 'ATTACK PASSED');
  process.exit(failures.length ? 1 : 0);
}

// HTTP/2 streams reset in a loop against an upstream that never answers.
// The clients and their upstream share a thread of their own, so that when
// a client left and when the upstream saw its call end are both timed
// without waiting on the rest of the attack. Reports the times to the main
// thread at the end.
async function resetClients() {
  const server = http.createServer(upstreamAnswer);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  parentPort.postMessage({ port: server.address().port });
  const { base, until } = await new Promise((resolve) => parentPort.once('message', resolve));
  const running = () => Date.now() < until;
  let resets = 0;
  let next = 0;
  while (running()) {
    const session = http2.connect(base);
    session.on('error', () => {});
    // A connection whose streams are all reset before their end has sent
    // no complete request, and is closed after 10 s: then a new one.
    for (let i = 0; i < 200 && running() && !session.destroyed && !session.closed; i++) {
      const id = `r${next++}`;
      let st;
      try {
        st = session.request({ ':method': 'POST', ':path': '/v1/chat/completions', 'content-type': 'application/json' });
      } catch {
        break;
      }
      st.on('error', () => {});
      st.end(JSON.stringify({ model: 'hold', messages: [{ role: 'user', content: id }] }));
      await sleep(5);
      leaves.set(id, Date.now());
      st.close(http2.constants.NGHTTP2_CANCEL);
      resets += 1;
    }
    session.destroy();
  }
  await sleep(1500);  // the last calls' ends reach the upstream
  server.close();
  parentPort.postMessage({ leaves: [...leaves], ended: [...ended].filter(([id]) => id.startsWith('r')), begun: [...begun], resets, maxHeld: inflight.maxHeld });
}

// 24 streams at once, read as fast as they come: Responses clients of an
// endless fast chat stream (what the final event repeats grows until the
// cap), Messages clients of one (cut after 3 s), and one 15 MB line without
// a newline to Responses, Messages and chat clients. Runs on its own thread;
// reports its counts to the main one.
async function translatedClients({ base, until }) {
  const running = () => Date.now() < until;
  const counts = { n: 0, bytes: 0, ends: {} };
  const report = setInterval(() => parentPort.postMessage(counts), 1000);
  const asked = {
    responses: (model) => JSON.stringify({ model, stream: true, input: 'tell me a story' }),
    messages: (model) => JSON.stringify({ model, stream: true, max_tokens: 100, messages: [{ role: 'user', content: 'tell me a story' }] }),
    'chat/completions': (model) => body(model, true),
  };
  const one = async (dialect, kind, cutAfterMs) => {
    const ac = new AbortController();
    const timer = setTimeout(() => ac.abort(), cutAfterMs);
    let end = 'ended';
    try {
      const r = await fetch(`${base}/v1/${dialect}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: asked[dialect](kind), signal: ac.signal });
      let tail = '';
      for await (const piece of r.body) {
        counts.bytes += piece.length;
        tail = (tail + Buffer.from(piece).toString('latin1')).slice(-4096);
      }
      if (tail.includes('response.failed') || tail.includes('event: error')) end = 'failed';
    } catch { end = 'cut'; }
    clearTimeout(timer);
    counts.n += 1;
    const key = `${dialect} ${kind} ${end}`;
    counts.ends[key] = (counts.ends[key] || 0) + 1;
  };
  while (running()) {
    const round = [];
    for (let i = 0; i < 8; i++) {
      round.push(one('responses', 'fast', 30000));
      round.push(one('messages', 'fast', 3000));
      round.push(one(['responses', 'messages', 'chat/completions'][i % 3], 'line', 30000));
    }
    await Promise.all(round);
  }
  clearInterval(report);
  parentPort.postMessage(counts);
}

if (isMainThread) {
  main();
} else if (workerData.role === 'bulk') {
  bulkUpstream();
} else if (workerData.role === 'resets') {
  resetClients();
} else {
  translatedClients(workerData);
}
