// Soak with faults: many concurrent clients over HTTP/1.1 and h2c, streaming
// and not, against upstreams that answer, answer slowly, fail with 500, reset
// mid-stream, stall past the time limit or refuse connections, with clients
// that leave early. At the end it checks that the gateway is alive, that
// every client got a well-formed answer or the documented abnormal end, that
// /stats agrees with what the clients saw, and that descriptors and memory
// came back. Loopback only; bounded in time. Usage: see soak.sh.
import http from 'node:http';
import http2 from 'node:http2';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';

const binary = process.argv[2];
const DURATION = Number(process.env.DURATION || 300) * 1000;
const CONC = Number(process.env.CONC || 200);
const WARMUP = Number(process.env.WARMUP || 30) * 1000;
const IDLE_WAIT = Number(process.env.IDLE_WAIT || 35) * 1000;  // pooled connections expire after 30 s
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const freePort = () => new Promise((r) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });

// --- the upstream stand-in: behaviour chosen by the request's model
const upstream = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (c) => { raw += c; });
  req.on('end', async () => {
    const body = JSON.parse(raw);
    const model = body.model;
    if (model === 'stall') return;  // never answers; the gateway's time limit ends it
    if (model === 'reset' && !body.stream) { res.socket.destroy(); return; }
    if (model === 'slow') await sleep(100);
    if (model === 'err') { res.writeHead(500, { 'content-type': 'application/json' }); res.end('{"error":"boom"}'); return; }
    if (!body.stream) {
      res.writeHead(200, { 'content-type': 'application/json', 'x-ratelimit-remaining-requests': '9' });
      res.end(JSON.stringify({ id: 'x', choices: [{ message: { role: 'assistant', content: 'ok' } }], usage: { prompt_tokens: 5, completion_tokens: 7 } }));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    for (let i = 0; i < 5; i++) {
      res.write(`data: {"choices":[{"delta":{"content":"t${i}"}}],"usage":null}\n\n`);
      await sleep(10);
      if (model === 'reset' && i === 1) { res.socket.destroy(); return; }
    }
    res.write('data: {"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":13}}\n\n');
    res.end('data: [DONE]\n\n');
  });
});

function fds(pid) { return readdirSync(`/proc/${pid}/fd`).length; }
function rss(pid) { return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]); }

const seen = { sent: 0, nonstreamRecorded: 0, streams: 0, streamTokensIn: 0, streamTokensOut: 0, tokensIn: 0, tokensOut: 0, midErrors: 0, bad: [], outcomes: {} };
const note = (k) => { seen.outcomes[k] = (seen.outcomes[k] || 0) + 1; };

function pick() {
  const r = Math.random();
  const model = r < 0.55 ? 'ok' : r < 0.65 ? 'slow' : r < 0.75 ? 'err' : r < 0.85 ? 'reset' : r < 0.93 ? 'refuse' : 'stall';
  return { model, stream: Math.random() < 0.5, h2: Math.random() < 0.3, leave: Math.random() < 0.05 };
}

// One request; resolves to { status, body, aborted, left } without throwing.
function h1Call(port, agent, payload, leaveEarly) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/v1/chat/completions', method: 'POST', agent,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(payload) } }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; if (leaveEarly && body.length > 0) { req.destroy(); resolve({ status: res.statusCode, body, left: true }); } });
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('aborted', () => resolve({ status: res.statusCode, body, aborted: true }));
      res.on('error', () => resolve({ status: res.statusCode, body, aborted: true }));
    });
    req.on('error', (e) => resolve({ status: 0, body: '', error: e.message }));
    req.end(payload);
  });
}

function h2Call(session, payload, leaveEarly) {
  return new Promise((resolve) => {
    const s = session.request({ ':method': 'POST', ':path': '/v1/chat/completions', 'content-type': 'application/json' });
    let status = 0; let body = ''; let done = false;
    const finish = (v) => { if (!done) { done = true; resolve(v); } };
    s.on('response', (h) => { status = h[':status']; });
    s.on('data', (c) => { body += c; if (leaveEarly && body.length > 0) { s.close(http2.constants.NGHTTP2_CANCEL); finish({ status, body, left: true }); } });
    s.on('end', () => finish({ status, body, aborted: s.rstCode !== undefined && s.rstCode !== 0 }));
    s.on('close', () => finish({ status, body, aborted: s.rstCode !== 0 }));
    s.on('error', () => finish({ status, body, aborted: true }));
    s.end(payload);
  });
}

async function worker(port, until) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let session = null;
  while (Date.now() < until) {
    const c = pick();
    const payload = JSON.stringify({ model: c.model, messages: [{ role: 'user', content: 'hello there' }], stream: c.stream });
    seen.sent++;
    if (c.stream) seen.streams++;
    let r;
    if (c.h2) {
      if (!session || session.closed || session.destroyed) { session = http2.connect(`http://127.0.0.1:${port}`); session.on('error', () => {}); }
      r = await h2Call(session, payload, c.leave && c.stream && c.model === 'ok');
    } else {
      r = await h1Call(port, agent, payload, c.leave && c.stream && c.model === 'ok');
    }
    check(c, r);
  }
  agent.destroy();
  session?.close();
}

// What /stats must show follows what each client actually received, so an
// answer that went wrong (reported below) does not also skew the counters.
function check(c, r) {
  const key = `${c.stream ? 'stream' : 'plain'}:${c.model}`;
  const bad = (why) => seen.bad.push(`${key} ${why} status=${r.status} ${r.error || ''}`);
  if (r.status === 0) return bad('no answer');
  if (r.left) { note(`${key}:left`); return; }
  const relayed = r.status === 200 || (r.status === 500 && r.body === '{"error":"boom"}');
  if (!c.stream && relayed) {
    seen.nonstreamRecorded++;
    if (r.status === 200) { seen.tokensIn += 5; seen.tokensOut += 7; }
  }
  if (c.stream && r.status === 200) {
    if (r.aborted) seen.midErrors++;
    else { seen.streamTokensIn += 11; seen.streamTokensOut += 13; }
  }
  if (c.model === 'refuse' || c.model === 'stall' || (!c.stream && c.model === 'reset')) {
    if (r.status !== 502 || !r.body.includes('UPSTREAM_ERROR')) bad('expected 502');
    note(`${key}:502`);
    return;
  }
  if (c.model === 'err') {
    if (r.status !== 500 || r.body !== '{"error":"boom"}') bad('expected the 500 relayed');
    note(`${key}:500`);
    return;
  }
  if (c.stream && c.model === 'reset') {
    if (r.status !== 200 || !r.aborted) bad('expected an abnormal end');
    note(`${key}:aborted`);
    return;
  }
  if (r.status !== 200 || r.aborted) return bad('expected 200 and a normal end');
  if (c.stream) {
    if (!r.body.endsWith('data: [DONE]\n\n')) return bad('stream without [DONE]');
  } else if (JSON.parse(r.body).usage.prompt_tokens !== 5) {
    return bad('body');
  }
  note(`${key}:ok`);
}

const up = await new Promise((r) => upstream.listen(0, '127.0.0.1', () => r(upstream.address().port)));
const port = await freePort();
const dead = await freePort();
const dir = mkdtempSync(path.join(tmpdir(), 'corvanth-soak-'));
writeFileSync(path.join(dir, 'gw.yaml'), `server:\n  bind: "127.0.0.1:${port}"\n  upstream_url: "http://127.0.0.1:${up}/v1"\n  upstream_timeout_secs: 2\nrouting:\n  fast_local_intents: []\nlogging:\n  level: "warn"\n  file: "${dir}/gw.log"\nupstreams:\n  - name: dead\n    url: "http://127.0.0.1:${dead}/v1"\n    models: ["refuse"]\n`);
const gw = spawn(binary, ['-c', path.join(dir, 'gw.yaml')], { stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, NO_COLOR: '1' } });
for (let i = 0; i < 100; i++) { const ok = await new Promise((r) => http.get(`http://127.0.0.1:${port}/health`, (res) => { res.resume(); r(true); }).on('error', () => r(false))); if (ok) break; await sleep(100); }

const fdIdle = fds(gw.pid);
// Warm-up at full load (the heap and the pools reach their working size),
// then the level memory is measured against.
await Promise.all(Array.from({ length: CONC }, () => worker(port, Date.now() + WARMUP)));
await sleep(IDLE_WAIT);
const rssWarm = rss(gw.pid);
const fdWarm = fds(gw.pid);
const t0 = Date.now();
await Promise.all(Array.from({ length: CONC }, () => worker(port, t0 + DURATION)));
await sleep(IDLE_WAIT);
const alive = gw.exitCode === null;
const stats = await new Promise((r) => http.get(`http://127.0.0.1:${port}/stats`, (res) => { let b = ''; res.on('data', (c) => { b += c; }); res.on('end', () => r(JSON.parse(b))); }));
const rssEnd = rss(gw.pid);
const fdEnd = fds(gw.pid);
gw.kill('SIGKILL');
upstream.close();

const expect = [
  ['requests_processed', stats.requests_processed, seen.sent],
  ['remote.requests', stats.remote.requests, seen.nonstreamRecorded],
  ['remote.input_tokens', stats.remote.input_tokens, seen.tokensIn],
  ['remote.output_tokens', stats.remote.output_tokens, seen.tokensOut],
  ['remote.stream_requests', stats.remote.stream_requests, seen.streams],
  ['remote.stream_input_tokens', stats.remote.stream_input_tokens, seen.streamTokensIn],
  ['remote.stream_output_tokens', stats.remote.stream_output_tokens, seen.streamTokensOut],
  ['remote.stream_mid_errors', stats.remote.stream_mid_errors, seen.midErrors],
];
let failed = !alive || seen.bad.length > 0;
console.log(`requests ${seen.sent} over ${(DURATION / 1000).toFixed(0)} s with ${CONC} clients; outcomes ${JSON.stringify(seen.outcomes)}`);
console.log(`process alive: ${alive}`);
console.log(`malformed or unexpected answers: ${seen.bad.length}${seen.bad.length ? ' e.g. ' + seen.bad.slice(0, 5).join('; ') : ''}`);
for (const [name, got, want] of expect) {
  const ok = got === want;
  failed ||= !ok;
  console.log(`/stats ${name}: ${got} (clients saw ${want}) ${ok ? 'ok' : 'MISMATCH'}`);
}
const fdOk = fdEnd <= fdWarm + 2 && fdEnd <= fdIdle + 4;
const rssOk = rssEnd <= rssWarm * 1.10;
failed ||= !fdOk || !rssOk;
console.log(`open descriptors: idle ${fdIdle}, after warm-up ${fdWarm}, at the end ${fdEnd} ${fdOk ? 'ok' : 'NOT BACK'}`);
console.log(`resident memory: after warm-up ${rssWarm} kB, at the end ${rssEnd} kB (${((rssEnd / rssWarm - 1) * 100).toFixed(1)}%) ${rssOk ? 'ok' : 'ABOVE 10%'}`);
console.log(failed ? 'SOAK FAILED' : 'SOAK PASSED');
process.exit(failed ? 1 : 0);
