// Memory given back after a burst of large answers: see release.sh.
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const binary = process.argv[2];
const CONCURRENCY = Number(process.env.CONCURRENCY || 300);
const ROUNDS = Number(process.env.ROUNDS || 3);
const ANSWER_MB = Number(process.env.ANSWER_MB || 2);
const BOUND_MB = Number(process.env.BOUND_MB || 100);
const WITHIN_S = Number(process.env.WITHIN_S || 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

// One chat completion of ANSWER_MB, answered on kept connections.
const text = 'x'.repeat(ANSWER_MB * 1024 * 1024 - 200);
const answer = JSON.stringify({ id: 'r', choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }], usage: { prompt_tokens: 1, completion_tokens: 1 } });
const upstream = http.createServer({ keepAliveTimeout: 60000 }, (req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(answer) });
    res.end(answer);
  });
});
await new Promise((r) => upstream.listen(0, '127.0.0.1', r));
const probe = http.createServer().listen(0, '127.0.0.1');
await new Promise((r) => probe.on('listening', r));
const port = probe.address().port;
probe.close();
const dir = mkdtempSync(path.join(tmpdir(), 'corvanth-release-'));
const config = path.join(dir, 'corvanth.yaml');
writeFileSync(config, `server:\n  bind: "127.0.0.1:${port}"\n  upstream_url: "http://127.0.0.1:${upstream.address().port}/v1"\nrouting:\n  fast_local_intents: []\nlogging:\n  level: "warn"\n`);
const gw = spawn(binary, ['-c', config], { stdio: ['ignore', 'ignore', 'inherit'] });
const base = `http://127.0.0.1:${port}`;
for (let i = 0; i < 100; i++) { try { await fetch(`${base}/health`); break; } catch { await sleep(50); } }
const idle = rss(gw.pid);
const agent = new http.Agent({ keepAlive: true, maxSockets: CONCURRENCY });
const one = () => new Promise((resolve) => {
  const req = http.request(`${base}/v1/chat/completions`, { method: 'POST', agent, headers: { 'content-type': 'application/json' } }, (res) => {
    let n = 0;
    res.on('data', (c) => { n += c.length; });
    res.on('end', () => resolve(res.statusCode === 200 && n > 0));
  });
  req.on('error', () => resolve(false));
  req.end(JSON.stringify({ model: 'm', messages: [{ role: 'user', content: 'hi' }] }));
});
let peak = 0;
let ok = 0;
for (let r = 0; r < ROUNDS; r++) {
  const results = await Promise.all(Array.from({ length: CONCURRENCY }, one));
  ok += results.filter(Boolean).length;
  peak = Math.max(peak, rss(gw.pid));
}
agent.destroy();
const ended = Date.now();
const samples = [];
let under = null;
while (Date.now() - ended < (WITHIN_S + 5) * 1000) {
  const mb = rss(gw.pid);
  peak = Math.max(peak, mb);
  samples.push(`${((Date.now() - ended) / 1000).toFixed(1)}s:${mb.toFixed(0)}`);
  if (under === null && mb < BOUND_MB) under = (Date.now() - ended) / 1000;
  await sleep(500);
}
gw.kill('SIGTERM');
upstream.close();
rmSync(dir, { recursive: true, force: true });
console.log(JSON.stringify({ answers: ok, asked: CONCURRENCY * ROUNDS, answerMb: ANSWER_MB, idleRssMb: idle.toFixed(1), peakRssMb: peak.toFixed(1), boundMb: BOUND_MB, underBoundAfterS: under, samples: samples.join(' ') }, null, 2));
const failures = [];
if (ok !== CONCURRENCY * ROUNDS) failures.push(`${CONCURRENCY * ROUNDS - ok} answers failed`);
if (under === null || under > WITHIN_S) failures.push(`resident memory not under ${BOUND_MB} MB within ${WITHIN_S} s of the load's end`);
console.log(failures.length ? `RELEASE FAILED: ${failures.join('; ')}` : 'RELEASE PASSED');
process.exit(failures.length ? 1 : 0);
