// Hostile clients and upstreams against the gateway, all at once: clients
// that read nothing (HTTP/1.1 and h2c), HTTP/2 streams reset in a loop against
// an upstream that never answers, huge and endless upstream bodies, floods of
// idle connections, and a stream of distinct model names. Throughout, /health
// is asked every 200 ms. At the end it checks that resident memory stayed
// under a fixed bound, that every upstream call ended within 1 s of its
// client leaving, and that /health always answered. Loopback only; bounded in
// time. Usage: see attack.sh.
import http from 'node:http';
import http2 from 'node:http2';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';

const binary = process.argv[2];
const WRAP = process.env.WRAP ? process.env.WRAP.split(' ') : [];  // e.g. a debugger
const DURATION = Number(process.env.DURATION || 120) * 1000;
const RSS_BOUND_MB = Number(process.env.RSS_BOUND_MB || 256);
// Which attacks run (all by default): nonReaders, resets, huge, idle, models,
// translated.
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
const chunk = `data: ${JSON.stringify({ choices: [{ delta: { content: 'x'.repeat(16000) } }] })}\n\n`;
const upstream = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (c) => { raw += c; });
  req.on('end', () => {
    const body = JSON.parse(raw);
    const [kind, id] = String(body.model).split(':');
    if (id) begun.add(id);
    res.on('close', () => { if (id) ended.set(id, Date.now()); });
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
});

const leaves = new Map();  // call id -> time its client left
let nextId = 0;
const body = (model, stream) => JSON.stringify({ model, stream, messages: [{ role: 'user', content: 'tell me a story' }] });
const stats = { translated: { n: 0, bytes: 0, ends: {} }, health: 0, healthFail: 0, healthMaxMs: 0, rssMaxMb: 0, nonReaders: 0, resets: 0, huge: { n: 0, s502: 0 }, idle: 0, models: { n: 0, s400: 0 } };

async function main() {
  await new Promise((r) => upstream.listen(0, '127.0.0.1', r));
  const port = await freePort();
  const dir = mkdtempSync(path.join(tmpdir(), 'corvanth-attack-'));
  const config = path.join(dir, 'corvanth.yaml');
  // The streams of the translated attack go to an `api: chat` upstream (the
  // same server), so that Responses and Messages clients are translated.
  writeFileSync(config, `server:\n  bind: "127.0.0.1:${port}"\n  upstream_url: "http://127.0.0.1:${upstream.address().port}/v1"\n`
    + `upstreams:\n  - name: chat\n    url: "http://127.0.0.1:${upstream.address().port}/v1"\n    api: chat\n    models: ["fast", "line"]\n`
    + `logging:\n  level: "warn"\n`);
  const gw = spawn(WRAP[0] || binary, [...WRAP.slice(1), ...(WRAP.length ? [binary] : []), '-c', config], { stdio: ['ignore', WRAP.length ? 'inherit' : 'ignore', 'inherit'], env: { ...process.env, NO_COLOR: '1' } });
  let endedEarly = null;
  gw.on('exit', (code, signal) => {
    if (!running()) return;
    endedEarly = { code, signal };
    console.error(`gateway ended early: ${JSON.stringify(endedEarly)}`);
  });
  const base = `http://127.0.0.1:${port}`;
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

  // HTTP/2 streams reset in a loop against an upstream that never answers.
  const resets = (async () => {
    while (on('resets') && running()) {
      const session = http2.connect(base);
      session.on('error', () => {});
      // A connection whose streams are all reset before their end has sent
      // no complete request, and is closed after 10 s: then a new one.
      for (let i = 0; i < 200 && running() && !session.destroyed && !session.closed; i++) {
        const id = `r${nextId++}`;
        let st;
        try {
          st = session.request({ ':method': 'POST', ':path': '/v1/chat/completions', 'content-type': 'application/json' });
        } catch {
          break;
        }
        st.on('error', () => {});
        st.end(body(`hold:${id}`, false));
        await sleep(5);
        leaves.set(id, Date.now());
        st.close(http2.constants.NGHTTP2_CANCEL);
        stats.resets += 1;
      }
      session.destroy();
    }
  })();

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

  // 24 streams at once, read as fast as they come: Responses clients of an
  // endless fast chat stream (what the final event repeats grows until the
  // cap), Messages clients of one (cut after 3 s), and one 15 MB line without
  // a newline to Responses, Messages and chat clients.
  const translated = (async () => {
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
          stats.translated.bytes += piece.length;
          tail = (tail + Buffer.from(piece).toString('latin1')).slice(-4096);
        }
        if (tail.includes('response.failed') || tail.includes('event: error')) end = 'failed';
      } catch { end = 'cut'; }
      clearTimeout(timer);
      stats.translated.n += 1;
      const key = `${dialect} ${kind} ${end}`;
      stats.translated.ends[key] = (stats.translated.ends[key] || 0) + 1;
    };
    while (on('translated') && running()) {
      const round = [];
      for (let i = 0; i < 8; i++) {
        round.push(one('responses', 'fast', 30000));
        round.push(one('messages', 'fast', 3000));
        round.push(one(['responses', 'messages', 'chat/completions'][i % 3], 'line', 30000));
      }
      await Promise.all(round);
    }
  })();

  const progress = setInterval(() => console.error(`.. ${JSON.stringify(stats)}`), 5000);
  await Promise.all([watch, nonReaders, resets, huge, idle, models, translated]);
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
  const result = {
    seconds: DURATION / 1000, idleRssMb: idleRss.toFixed(1), maxRssMb: stats.rssMaxMb.toFixed(1), rssBoundMb: RSS_BOUND_MB,
    healthOk: stats.health, healthFailed: stats.healthFail, healthMaxMs: stats.healthMaxMs,
    nonReadingStreams: stats.nonReaders, resetStreams: stats.resets, upstreamHeldMax: inflight.maxHeld,
    callsEndedAfterClientLeftMaxMs: lateMax, callEndLagMs: lagSummary, callsNeverEnded: missing,
    translatedStreams: stats.translated, hugeBodies: stats.huge, idleConnections: stats.idle, modelRequests: stats.models, perModelEntries: perModel,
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
  console.log(failures.length ? `ATTACK FAILED: ${failures.join('; ')}` : 'ATTACK PASSED');
  process.exit(failures.length ? 1 : 0);
}

main();
