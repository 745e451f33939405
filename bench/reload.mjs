// A large configuration reloaded under watch: 20,000 upstreams (about
// 14 MB of YAML), renamed all at once by a save, then reloaded through
// POST /admin/reload. Meanwhile /health is asked over two keep-alive
// connections every 5 ms; the longest answer shows whether a reload
// stalls a serving worker. Also how long each reload took (from the save
// or the request to its log line). Loopback only; stops what it started.
// Usage: see reload.sh.
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';

const binary = process.argv[2];
const N = Number(process.env.UPSTREAMS || 20000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const freePort = () => new Promise((r) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });

const dir = mkdtempSync(path.join(tmpdir(), 'corvanth-reload-'));
const file = path.join(dir, 'corvanth.yaml');
const port = await freePort();
const doc = (prefix) => {
  const lines = [`server:\n  bind: "127.0.0.1:${port}"\n  upstream_url: "http://127.0.0.1:9/v1"\nlogging:\n  level: "info"\nupstreams:\n`];
  for (let i = 0; i < N; i++) {
    lines.push(`  - name: "${prefix}-${i}"\n    url: "http://127.0.0.1:9/v1/${'p'.repeat(500)}"\n    models: ["model-${i}-a", "model-${i}-b"]\n`);
  }
  return lines.join('');
};
const save = (text) => { writeFileSync(`${file}.tmp`, text); renameSync(`${file}.tmp`, file); };
const first = doc('up');
save(first);
console.log(`configuration: ${N} upstreams, ${(first.length / 1e6).toFixed(1)} MB`);

let log = '';
const waiters = [];
const gw = spawn(binary, ['-c', file], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, NO_COLOR: '1' } });
for (const s of [gw.stdout, gw.stderr]) {
  s.on('data', (d) => {
    log += d;
    for (const w of [...waiters]) if (log.includes(w.text, w.from)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(); }
  });
}
const logged = (text) => new Promise((resolve) => waiters.push({ text, from: log.length, resolve }));

const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
const health = () => new Promise((resolve) => {
  const t0 = performance.now();
  http.get({ host: '127.0.0.1', port, path: '/health', agent }, (res) => { res.resume(); res.on('end', () => resolve(performance.now() - t0)); })
    .on('error', () => resolve(-1));
});
for (let i = 0; i < 200 && (await health()) < 0; i++) await sleep(50);

let watching = true;
let worst = 0;
let failed = 0;
const watch = (async () => {
  const one = async () => { while (watching) { const ms = await health(); if (ms < 0) failed += 1; else worst = Math.max(worst, ms); await sleep(5); } };
  await Promise.all([one(), one()]);
})();

await sleep(300);
const baseline = worst;
worst = 0;
let t0 = performance.now();
const fileDone = logged('Configuration reloaded');
save(doc('renamed'));
await fileDone;
const fileMs = performance.now() - t0 - 200;  // less the 200 ms of quiet the watch waits for
const fileWorst = worst;
worst = 0;
t0 = performance.now();
const adminMs = await new Promise((resolve) => {
  const req = http.request({ host: '127.0.0.1', port, path: '/admin/reload', method: 'POST' }, (res) => { res.resume(); res.on('end', () => resolve(performance.now() - t0)); });
  req.end();
});
const adminWorst = worst;
watching = false;
await watch;
gw.kill('SIGTERM');
await new Promise((r) => gw.on('exit', r));
rmSync(dir, { recursive: true, force: true });
console.log(`/health before: longest ${baseline.toFixed(1)} ms`);
console.log(`file change (all renamed): reload ${fileMs.toFixed(0)} ms, longest /health meanwhile ${fileWorst.toFixed(1)} ms`);
console.log(`POST /admin/reload: ${adminMs.toFixed(0)} ms, longest /health meanwhile ${adminWorst.toFixed(1)} ms`);
console.log(`/health failures: ${failed}`);
agent.destroy();
