// The built gateway as a process for the interop tests: a configuration with
// a local and a remote stand-in (and an upstream that is down), on a free
// loopback port. Resolves once the gateway says it is serving.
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

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Runs a client program offline: only the given environment (PATH kept),
// HTTP(S) proxies pointing at a loopback port that refuses (NO_PROXY for
// loopback), killed after two minutes. Resolves with its exit code and
// output.
export async function runOffline(bin, args, { cwd, env }) {
  const refusing = `http://127.0.0.1:${await freePort()}`;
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
// off (requests go to their remote); `maxContext` sets the local context.
export async function startGateway({ local, remote, anthropic, responses, gemini, noFastLocal, maxContext }) {
  const port = await freePort();
  const refused = await freePort();
  const dir = scratch('corvanth-interop-');
  const config = path.join(dir, 'corvanth.yaml');
  writeFileSync(config, [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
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
    'api_key_profiles:',
    '  - name: dev',
    '    key: "k-dev"',
    '    chain: ["remote", "down"]',
    ...(anthropic ? ['  - name: claude', '    key: "k-claude"', '    chain: ["remote", "anthropic"]'] : []),
    ...(responses ? ['  - name: codex', '    key: "k-codex"', '    chain: ["remote-chat", "openai"]'] : []),
    ...(gemini ? ['  - name: gemini', '    key: "k-gemini"', '    chain: ["remote", "gemini"]'] : []),
    '',
  ].join('\n'));
  const gateway = spawn(binary, ['-c', config], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, NO_COLOR: '1' } });
  await new Promise((resolve, reject) => {
    let out = '';
    gateway.stdout.on('data', (d) => {
      out += d;
      if (out.includes('Starting CORVANTH proxy server on')) resolve();
    });
    gateway.on('exit', (code) => reject(new Error(`gateway exited with ${code}`)));
  });
  gateway.stdout.resume();
  return { process: gateway, base: `http://127.0.0.1:${port}/v1` };
}

// A local and a remote stand-in with the gateway in front, started before
// the file's tests and stopped after them. `localRoles` narrows the roles the
// local stand-in takes; `anthropic`, `responses` and `gemini` start an
// Anthropic, a Responses or a Gemini stand-in too. The returned object fills in when the tests start.
export function gatewayForTests(before, after, { localRoles, anthropic, responses, gemini, noFastLocal, maxContext } = {}) {
  const env = {};
  before(async () => {
    env.local = await startStandin({ name: 'local', ...(localRoles ? { roles: localRoles } : {}) });
    env.remote = await startStandin({ name: 'remote' });
    if (anthropic) env.anthropic = await anthropic();
    if (responses) env.responses = await responses();
    if (gemini) env.gemini = await gemini();
    ({ process: env.gateway, base: env.base } = await startGateway({ ...env, noFastLocal, maxContext }));
  });
  after(() => {
    env.gateway?.kill('SIGKILL');
    env.local?.server.close();
    env.remote?.server.close();
    env.anthropic?.server.close();
    env.responses?.server.close();
    env.gemini?.server.close();
  });
  return env;
}
