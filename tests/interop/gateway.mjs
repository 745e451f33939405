// The built gateway as a process for the interop tests: a configuration with
// a local and a remote stand-in (and an upstream that is down), on a free
// loopback port it picks. Resolves once the gateway listens.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { startStandin } from './standin.mjs';

const binary = process.env.CORVANTH_BINARY || path.resolve(import.meta.dirname, '../../build/corvanth');

// A new folder in the temporary directory, removed when the process exits.
const scratchDirs = [];
process.on('exit', () => {
  for (const dir of scratchDirs) rmSync(dir, { recursive: true, force: true });
});
export function scratch(prefix) {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  scratchDirs.push(dir);
  return dir;
}

// A loopback port nothing listens on just now: an address that refuses
// (a down upstream, a proxy for traffic that must not leave). A gateway
// never takes one of these: it binds port 0 and says which port it got.
export function unusedPort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The environment for a gateway: this one without the machine's proxy and
// certificate settings (so nothing it sends can leave loopback through a
// proxy the test did not set), then `extra`.
export function gatewayEnv(extra = {}) {
  const env = { ...process.env, NO_COLOR: '1' };
  for (const k of Object.keys(env)) {
    if (/^(https?_proxy|all_proxy|no_proxy|ssl_cert_file|ssl_cert_dir|curl_ca_bundle)$/i.test(k)) delete env[k];
  }
  return { ...env, ...extra };
}

// Runs the gateway on the configuration file `config`, whose server.bind
// should name port 0, and resolves once it listens: at the line it prints
// after the bind, "Dashboard: http://127.0.0.1:PORT/". Rejects when it exits
// before. `wrap` runs it through a shell command line. The result:
// { child, port, url, out (standard output so far), exited (a promise of
// { code, signal }, all output read) }.
export function launchGateway(config, { env = {}, wrap = null } = {}) {
  const child = wrap
    ? spawn('sh', ['-c', `${wrap} exec "$0" -c "$1"`, binary, config], { stdio: ['ignore', 'pipe', 'inherit'], env: gatewayEnv(env) })
    : spawn(binary, ['-c', config], { stdio: ['ignore', 'pipe', 'inherit'], env: gatewayEnv(env) });
  launched.push(child);
  const gw = { child, out: '' };
  gw.exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      gw.out += d;
      const m = /Dashboard: http:\/\/127\.0\.0\.1:(\d+)\//.exec(gw.out);
      if (m && !gw.port) {
        gw.port = Number(m[1]);
        gw.url = `http://127.0.0.1:${gw.port}`;
        resolve(gw);
      }
    });
    gw.exited.then(({ code, signal }) => reject(new Error(`the gateway exited (${code ?? signal}) before it listened: ${gw.out}`)));
  });
}

// Fails when `gw` no longer serves: a gateway that ended by itself during
// the tests, which would otherwise pass as whatever its absence looks like.
export async function assertServing(gw) {
  if (!gw.child.killed && (gw.child.exitCode !== null || gw.child.signalCode !== null)) {
    throw new Error(`the gateway exited (${gw.child.exitCode ?? gw.child.signalCode}) during the tests: ${gw.out.slice(-2000)}`);
  }
  const health = await fetch(`${gw.url}/health`).catch((e) => ({ status: e.message }));
  if (health.status !== 200) throw new Error(`the gateway no longer serves (${health.status}): ${gw.out.slice(-2000)}`);
}

// Resolves with the first truthy value of `check()` (which may be async),
// asked again every 10 ms; fails the test after `seconds` with `what`.
export async function until(check, what, seconds = 10) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`not within ${seconds} s: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Ends every gateway launched here that still runs (a file's after hook).
const launched = [];
export function endGateways() {
  for (const c of launched) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
}

// Runs a client program offline: only the given environment (PATH kept),
// HTTP(S) proxies pointing at a loopback port that refuses (NO_PROXY for
// loopback), killed after two minutes. Resolves with its exit code and
// output.
export async function runOffline(bin, args, { cwd, env }) {
  const refusing = `http://127.0.0.1:${await unusedPort()}`;
  const child = spawn(bin, args, {
    cwd,
    env: {
      PATH: process.env.PATH, ...env,
      HTTP_PROXY: refusing, HTTPS_PROXY: refusing, http_proxy: refusing, https_proxy: refusing,
      NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
  const code = await new Promise((resolve) => child.on('exit', resolve));
  clearTimeout(timer);
  return { code, out, err };
}

// { process, base } where base is the gateway's "/v1" URL. With an
// `anthropic` stand-in, it serves "claude-pass" natively, "claude-test" is
// translated for the remote stand-in, and the key "k-claude" chains both.
// With a `gemini` stand-in, it serves "gemini-pass" and "gemini-busy"
// natively, "gemini-test" is translated for the remote stand-in, and the key
// "k-gemini" chains both. With a `responses` stand-in, it serves "codex-pass" natively, "codex-test"
// goes in chat completions to the remote stand-in (an `api: chat` upstream),
// and the key "k-codex" chains both. `noFastLocal` turns fast-local routing
// off (requests go to their remote); `maxContext` sets the local context;
// `state` is the configuration's state section. With `pooled`, the down
// upstream has a pool of two keys and the remote one as its fallback.
export async function startGateway({ local, remote, anthropic, responses, gemini, noFastLocal, maxContext, prices, limits, state, pooled }) {
  const refused = await unusedPort();
  const dir = scratch('corvanth-interop-');
  const config = path.join(dir, 'corvanth.yaml');
  writeFileSync(config, [
    'server:',
    '  bind: "127.0.0.1:0"',
    `  upstream_url: "${remote.url}/v1"`,
    'llm:',
    `  endpoint: "${local.url}/v1/chat/completions"`,
    '  model: "local-model"',
    ...(maxContext ? [`  max_context: ${maxContext}`] : []),
    ...(noFastLocal ? ['routing:', '  fast_local_intents: []'] : []),
    'upstreams:',
    '  - name: remote',
    `    url: "${remote.url}/v1"`,
    `    models: ["gpt-test"${anthropic ? ', "claude-test"' : ''}${gemini ? ', "gemini-test"' : ''}]`,
    ...(anthropic ? ['  - name: anthropic', `    url: "${anthropic.url}/v1"`, '    models: ["claude-pass"]', '    api: anthropic'] : []),
    ...(responses ? ['  - name: remote-chat', `    url: "${remote.url}/v1"`, '    models: ["codex-test"]', '    api: chat',
      '  - name: openai', `    url: "${responses.url}/v1"`, '    models: ["codex-pass"]'] : []),
    ...(gemini ? ['  - name: gemini', `    url: "${gemini.url}/v1beta"`, '    models: ["gemini-pass", "gemini-busy"]', '    api: gemini'] : []),
    '  - name: down',
    `    url: "http://127.0.0.1:${refused}/v1"`,
    '    models: ["down-model"]',
    ...(pooled ? ['    api_keys: ["k-down-first", "k-down-second"]', '    fallback: ["remote"]'] : []),
    'api_key_profiles:',
    '  - name: dev',
    '    key: "k-dev"',
    '    chain: ["remote", "down"]',
    ...(anthropic ? ['  - name: claude', '    key: "k-claude"', '    chain: ["remote", "anthropic"]'] : []),
    ...(responses ? ['  - name: codex', '    key: "k-codex"', '    chain: ["remote-chat", "openai"]'] : []),
    ...(gemini ? ['  - name: gemini', '    key: "k-gemini"', '    chain: ["remote", "gemini"]'] : []),
    // A profile of its own with `limits`, its key "k-limited".
    ...(limits ? ['  - name: limited', '    key: "k-limited"', '    chain: ["remote"]', `    limits: ${JSON.stringify(limits)}`] : []),
    ...(prices ? [`prices: ${JSON.stringify(prices)}`] : []),
    ...(state ? [`state: ${JSON.stringify(state)}`] : []),
    '',
  ].join('\n'));
  const gw = await launchGateway(config);
  gw.child.stdout.resume();
  return { process: gw.child, gw, base: `${gw.url}/v1` };
}

// A local and a remote stand-in with the gateway in front, started before
// the file's tests and stopped after them. `localRoles` narrows the roles the
// local stand-in takes; `anthropic`, `responses` and `gemini` start an
// Anthropic, a Responses or a Gemini stand-in too; `prices` is the
// configuration's price table; `limits` gives a profile "limited" (key
// "k-limited") those limits. The returned object fills in when the tests start.
export function gatewayForTests(before, after, { localRoles, anthropic, responses, gemini, noFastLocal, maxContext, prices, limits } = {}) {
  const env = {};
  before(async () => {
    env.local = await startStandin({ name: 'local', ...(localRoles ? { roles: localRoles } : {}) });
    env.remote = await startStandin({ name: 'remote' });
    if (anthropic) env.anthropic = await anthropic();
    if (responses) env.responses = await responses();
    if (gemini) env.gemini = await gemini();
    ({ process: env.gateway, gw: env.gw, base: env.base } = await startGateway({ ...env, noFastLocal, maxContext, prices, limits }));
  });
  after(async () => {
    try {
      if (env.gw) await assertServing(env.gw);
    } finally {
      env.gateway?.kill('SIGKILL');
      env.local?.server.close();
      env.remote?.server.close();
      env.anthropic?.server.close();
      env.responses?.server.close();
      env.gemini?.server.close();
    }
  });
  return env;
}
