// The built gateway reloading a real configuration file: an editor's
// rename-on-save, SIGHUP, a bad document (the same error text as at start-up,
// and the running configuration stays), and POST /admin/reload. Node's own
// modules and the stand-ins only.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { renameSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { endGateways, gatewayEnv, launchGateway, scratch } from './gateway.mjs';
import { startStandin } from './standin.mjs';

const binary = process.env.CORVANTH_BINARY || path.resolve(import.meta.dirname, '../../build/corvanth');
const dir = scratch('corvanth-reload-');
const file = path.join(dir, 'corvanth.yaml');
after(() => {
  endGateways();
  rmSync(dir, { recursive: true, force: true });
});

// As an editor saves: a temporary file renamed over the configuration.
function save(text) {
  const temporary = path.join(dir, '.corvanth.yaml.swp');
  writeFileSync(temporary, text);
  renameSync(temporary, file);
}

test('rename-on-save, SIGHUP, a bad document and the admin endpoint on a real file', async () => {
  const local = await startStandin({ name: 'local' });
  const remote = await startStandin({ name: 'remote' });
  const document = (fastLocal) => [
    'server:', '  bind: "127.0.0.1:0"', `  upstream_url: "${remote.url}/v1"`,
    'llm:', `  endpoint: "${local.url}/v1/chat/completions"`, '  model: "local-model"',
    'routing:', `  fast_local_intents: [${fastLocal}]`, '',
  ].join('\n');
  save(document(''));

  const gw = await launchGateway(file);
  const { child } = gw;
  const waiters = [];
  child.stdout.on('data', () => {
    for (const w of waiters.splice(0)) if (!w()) waiters.push(w);
  });
  // Resolves once the output holds `pattern` `times` times; fails the test
  // when it does not within 20 s.
  const seen = (pattern, times = 1) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`not seen within 20 s: ${pattern}\n${gw.out}`)), 20000);
    const check = () => {
      if ((gw.out.match(new RegExp(pattern, 'g')) ?? []).length < times) return false;
      clearTimeout(timer);
      resolve();
      return true;
    };
    if (!check()) waiters.push(check);
  });
  const base = gw.url;
  const ask = async () => {
    const r = await fetch(`${base}/v1/chat/completions`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'gpt-test', messages: [{ role: 'user', content: 'list the files here' }] }),
    });
    return (await r.json()).choices[0].message.content;
  };
  try {
    assert.equal(await ask(), 'Hello from remote');

    save(document('"SHELL"'));
    await seen('Configuration reloaded from');
    assert.match(gw.out, /Configuration reloaded from ".*corvanth\.yaml" \(file change, generation 2\): routing changed/);
    assert.equal(await ask(), 'Hello from local');

    child.kill('SIGHUP');
    await seen('\\(SIGHUP, generation 3\\): no changes');
    const stats = await (await fetch(`${base}/stats`)).json();
    assert.equal(stats.config.generation, 3);
    assert.equal(stats.config.reload_failures, 0);

    // A bad document: the error start-up prints for it, in one ERROR line.
    const bad = `${document('"SHELL"')}routing: {}\n`;
    const badFile = path.join(dir, 'bad.yaml');
    writeFileSync(badFile, bad);
    const startup = spawnSync(binary, ['-c', badFile], { encoding: 'utf8', env: gatewayEnv() });
    assert.equal(startup.status, 1);
    const text = startup.stderr.trim().replace(/^Error: /, '');
    save(bad);
    await seen('Configuration reload from');
    assert.ok(gw.out.includes(`failed (file change); the running configuration stays: ${text}`), gw.out);
    assert.equal(await ask(), 'Hello from local');

    const admin = await fetch(`${base}/admin/reload`, { method: 'POST' });
    assert.equal(admin.status, 422);
    assert.equal((await admin.json()).error.message, text);
    const metrics = await (await fetch(`${base}/metrics`)).text();
    assert.match(metrics, /\ncorvanth_config_generation 3\n/);
    assert.match(metrics, /\ncorvanth_config_reload_failures_total 2\n/);

    save(document(''));
    await seen('Configuration reloaded from', 3);
    assert.equal(await ask(), 'Hello from remote');
  } finally {
    child.kill('SIGTERM');
    local.server.close();
    remote.server.close();
  }
});
