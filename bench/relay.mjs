// Stream relay figures for one or more targets in front of the same upstream:
//   - throughput of one fast 100 MB event stream (received by curl, so the
//     client is not the bottleneck), best of RUNS;
//   - the delay each chunk of a paced stream (one every 20 ms) adds on its
//     way through, against the upstream reached directly. The upstream and
//     the receiving client run in this process, so send and arrival times
//     come from one clock. A chunk that arrives later than the next one was
//     sent counts as batched.
// A target whose URL ends in /messages is sent the request as an Anthropic
// Messages body, one ending in /responses as a Responses body (the gateway
// translates the chat stream into that dialect's events); its throughput
// counts the upstream's bytes, as the others do.
// Usage: node relay.mjs UPSTREAM_PORT name=URL... (URLs end in /chat/completions, /messages or /responses)
// Env: STREAM_MB (default 100), RUNS (default 3), CHUNKS (default 100), PACE_MS (default 20).
import http from 'node:http';
import { spawn } from 'node:child_process';

const [portArg, ...targetArgs] = process.argv.slice(2);
const STREAM_MB = Number(process.env.STREAM_MB || 100);
const RUNS = Number(process.env.RUNS || 3);
const CHUNKS = Number(process.env.CHUNKS || 100);
const PACE_MS = Number(process.env.PACE_MS || 20);
const targets = targetArgs.map((a) => { const i = a.indexOf('='); return { name: a.slice(0, i), url: a.slice(i + 1) }; });

// Events like a model's token deltas, about 190 bytes each, written in 64 KiB blocks.
const event = (i) => `data: {"id":"chatcmpl-relay","object":"chat.completion.chunk","created":1765000000,"model":"m","choices":[{"index":0,"delta":{"content":" token ${String(i % 100000).padStart(5, '0')}"},"finish_reason":null}]}\n\n`;
const block = (() => { let s = ''; let i = 0; while (s.length < 65536) s += event(i++); return Buffer.from(s); })();
const tail = Buffer.from('data: {"id":"chatcmpl-relay","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20}}\n\ndata: [DONE]\n\n');

const upstream = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (c) => { raw += c; });
  req.on('end', async () => {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.flushHeaders();
    if (JSON.parse(raw).model === 'bulk') {
      const blocks = Math.ceil((STREAM_MB * 1048576) / block.length);
      for (let i = 0; i < blocks && !res.destroyed; i++) {
        if (!res.write(block)) await new Promise((r) => res.once('drain', r));
      }
      res.end(tail);
      return;
    }
    for (let i = 0; i < CHUNKS && !res.destroyed; i++) {
      res.write(`data: {"choices":[{"delta":{"content":"x"}}],"i":${i},"t":${performance.now()}}\n\n`);
      await new Promise((r) => setTimeout(r, PACE_MS));
    }
    res.end(tail);
  });
});
await new Promise((r) => upstream.listen(Number(portArg), '127.0.0.1', r));
const direct = { name: 'upstream', url: `http://127.0.0.1:${portArg}/v1/chat/completions` };
// The model name chooses the upstream's answer (gateways forward the body, not every header).
const body = JSON.stringify({ model: 'paced', messages: [{ role: 'user', content: 'stream please' }], stream: true });
const bulkBody = body.replace('"paced"', '"bulk"');
const messagesBody = JSON.stringify({ model: 'bulk', max_tokens: 1024, messages: [{ role: 'user', content: 'stream please' }], stream: true });
const upstreamBytes = Math.ceil((STREAM_MB * 1048576) / block.length) * block.length + tail.length;
const responsesBody = JSON.stringify({ model: 'bulk', input: 'stream please', stream: true, store: false });
const isMessages = (url) => url.endsWith('/messages');
const isResponses = (url) => url.endsWith('/responses');
const bodyFor = (url) => (isMessages(url) ? messagesBody : isResponses(url) ? responsesBody : bulkBody);

function paced(url) {
  return new Promise((resolve, reject) => {
    const delays = [];
    let batched = 0;
    let pending = '';
    const req = http.request(url, { method: 'POST', headers: { 'content-type': 'application/json' } }, (res) => {
      res.setEncoding('utf8');
      res.on('data', (c) => {
        const now = performance.now();
        pending += c;
        let end;
        while ((end = pending.indexOf('\n\n')) >= 0) {
          const line = pending.slice(0, end);
          pending = pending.slice(end + 2);
          const m = /"t":([0-9.]+)/.exec(line);
          if (!m) continue;
          const d = now - Number(m[1]);
          delays.push(d);
          if (d >= PACE_MS) batched++;
        }
      });
      res.on('end', () => resolve({ delays, batched }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function curl(url) {
  return new Promise((resolve, reject) => {
    const c = spawn('curl', ['-sS', '-N', '-o', '/dev/null', '-w', '%{http_code} %{size_download} %{time_total}',
      '-H', 'content-type: application/json', '--data-binary', bodyFor(url), url]);
    let out = '';
    let err = '';
    c.stdout.on('data', (d) => { out += d; });
    c.stderr.on('data', (d) => { err += d; });
    c.on('close', (code) => {
      const [status, bytes, secs] = out.trim().split(' ').map(Number);
      if (code !== 0 || status !== 200) reject(new Error(`curl ${url}: exit ${code}, status ${status} ${err}`));
      else resolve({ bytes, secs, mbps: upstreamBytes / 1048576 / secs });
    });
  });
}

async function bulk(url) {
  let best = null;
  for (let i = 0; i < RUNS; i++) {
    const r = await curl(url);
    if (best === null || r.mbps > best.mbps) best = r;
  }
  return best;
}

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]; };
console.log(`# per-chunk delay: ${CHUNKS} chunks, one every ${PACE_MS} ms (ms from upstream write to client read)`);
const base = await paced(direct.url);
const baseP50 = pct(base.delays, 50);
console.log(`${direct.name.padEnd(10)} p50 ${baseP50.toFixed(3)}  p99 ${pct(base.delays, 99).toFixed(3)}  max ${Math.max(...base.delays).toFixed(3)}  batched ${base.batched}/${base.delays.length}`);
for (const t of targets.filter((x) => !isMessages(x.url) && !isResponses(x.url))) {
  const r = await paced(t.url);
  const p50 = pct(r.delays, 50);
  console.log(`${t.name.padEnd(10)} p50 ${p50.toFixed(3)}  p99 ${pct(r.delays, 99).toFixed(3)}  max ${Math.max(...r.delays).toFixed(3)}  batched ${r.batched}/${r.delays.length}  added p50 ${(p50 - baseP50).toFixed(3)}`);
}

console.log(`# one ${STREAM_MB} MB event stream (best of ${RUNS}), MB/s of the upstream's bytes`);
const b0 = await bulk(direct.url);
console.log(`${direct.name.padEnd(10)} ${b0.mbps.toFixed(1)} MB/s  (${b0.bytes} bytes in ${b0.secs.toFixed(3)} s)`);
for (const t of targets) {
  const b = await bulk(t.url);
  console.log(`${t.name.padEnd(10)} ${b.mbps.toFixed(1)} MB/s  (${b.bytes} bytes in ${b.secs.toFixed(3)} s)`);
}
upstream.close();
