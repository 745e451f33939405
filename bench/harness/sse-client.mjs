// Keeps N streamed chat completions in flight against one loopback URL for a
// while and reports time to first byte and to the last.
//   node sse-client.mjs URL --body FILE [--conc 100] [--duration-s 10]
// Prints: SSE conc=.. requests=.. errors=.. rps=.. ttfb_p50_ms=.. ttfb_p99_ms=.. total_p50_ms=.. total_p99_ms=..
import http from 'node:http';
import { readFileSync } from 'node:fs';

const url = new URL(process.argv[2]);
if (!/^(127\.|localhost$|\[::1\]$)/.test(url.hostname)) {
  console.error('loopback only');
  process.exit(2);
}
const opt = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const conc = Number(opt('conc', 100));
const seconds = Number(opt('duration-s', 10));
const body = readFileSync(opt('body'), 'utf8').replace(/^\s*\{/, '{"stream":true,"stream_options":{"include_usage":true},');
const headers = { 'content-type': 'application/json', authorization: 'Bearer sk-bench-not-a-key',
  'content-length': Buffer.byteLength(body) };
const agent = new http.Agent({ keepAlive: true, maxSockets: conc });
const ttfb = [];
const total = [];
let errors = 0;
let inflight = 0;
const start = Date.now();
const stopAt = start + seconds * 1000;

function one() {
  if (Date.now() >= stopAt) {
    if (inflight === 0) finish();
    return;
  }
  ++inflight;
  const sent = process.hrtime.bigint();
  let first = null;
  let tail = '';
  const req = http.request(url, { method: 'POST', headers, agent }, (res) => {
    res.on('data', (d) => {
      first ??= process.hrtime.bigint();
      tail = (tail + d.toString('latin1')).slice(-64);
    });
    res.on('end', () => {
      if (res.statusCode !== 200 || !tail.includes('[DONE]')) {
        ++errors;
      } else {
        ttfb.push(Number(first - sent) / 1e6);
        total.push(Number(process.hrtime.bigint() - sent) / 1e6);
      }
      --inflight;
      one();
    });
  });
  req.on('error', () => {
    ++errors;
    --inflight;
    setTimeout(one, 10);
  });
  req.setTimeout(60000, () => req.destroy(new Error('timeout')));
  req.end(body);
}

const pct = (list, p) => {
  if (list.length === 0) return NaN;
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
let finished = false;
function finish() {
  if (finished) return;
  finished = true;
  const f = (x) => x.toFixed(2);
  console.log(`SSE conc=${conc} requests=${total.length} errors=${errors} rps=${(total.length / ((Date.now() - start) / 1000)).toFixed(1)} ` +
    `ttfb_p50_ms=${f(pct(ttfb, 50))} ttfb_p99_ms=${f(pct(ttfb, 99))} total_p50_ms=${f(pct(total, 50))} total_p99_ms=${f(pct(total, 99))}`);
  process.exit(0);
}
setTimeout(finish, (seconds + 30) * 1000).unref();
for (let i = 0; i < conc; ++i) one();
