// The official OpenAI client library for Node against the gateway, in front
// of two stand-in inference servers (a "local" and a "remote" one).
// The library speaks HTTP/1.1 through fetch; it offers no cleartext HTTP/2
// (prior knowledge), so h2c is covered by the service tests instead.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import OpenAI from 'openai';
import { startStandin } from './standin.mjs';

const binary = process.env.CORVANTH_BINARY || path.resolve(import.meta.dirname, '../../build/corvanth');

let local, remote, gateway, base;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  local = await startStandin({ name: 'local' });
  remote = await startStandin({ name: 'remote' });
  const port = await freePort();
  const refused = await freePort();
  const dir = mkdtempSync(path.join(tmpdir(), 'corvanth-interop-'));
  const config = path.join(dir, 'corvanth.yaml');
  writeFileSync(config, [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  upstream_url: "${remote.url}/v1"`,
    'llm:',
    `  endpoint: "${local.url}/v1/chat/completions"`,
    '  model: "local-model"',
    'upstreams:',
    '  - name: remote',
    `    url: "${remote.url}/v1"`,
    '    models: ["gpt-test"]',
    '  - name: down',
    `    url: "http://127.0.0.1:${refused}/v1"`,
    '    models: ["down-model"]',
    'api_key_profiles:',
    '  - name: dev',
    '    key: "k-dev"',
    '    chain: ["remote", "down"]',
    '',
  ].join('\n'));
  gateway = spawn(binary, ['-c', config], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, NO_COLOR: '1' } });
  // Ready when the third start-up line is out.
  await new Promise((resolve, reject) => {
    let out = '';
    gateway.stdout.on('data', (d) => {
      out += d;
      if (out.includes('Starting CORVANTH proxy server on')) resolve();
    });
    gateway.on('exit', (code) => reject(new Error(`gateway exited with ${code}`)));
  });
  gateway.stdout.resume();
  base = `http://127.0.0.1:${port}/v1`;
});

after(() => {
  gateway?.kill('SIGKILL');
  local?.server.close();
  remote?.server.close();
});

const client = (apiKey = 'k-dev') => new OpenAI({ baseURL: base, apiKey, maxRetries: 0 });

test('a non-streaming completion', async () => {
  const r = await client().chat.completions.create({
    model: 'gpt-test',
    messages: [{ role: 'user', content: 'tell me a story' }],
  });
  assert.equal(r.choices[0].message.content, 'Hello from remote');
  assert.equal(r.usage.prompt_tokens, 7);
});

test('a fast-local completion goes to the local server with the local model', async () => {
  const before = local.requests.length;
  const r = await client().chat.completions.create({
    model: 'gpt-test',
    messages: [{ role: 'user', content: 'list the files here' }],
  });
  assert.equal(r.choices[0].message.content, 'Hello from local');
  assert.equal(local.requests.length, before + 1);
  assert.equal(local.requests.at(-1).body.model, 'local-model');
});

test('a streamed completion with the final usage chunk', async () => {
  const stream = await client().chat.completions.create({
    model: 'gpt-test',
    messages: [{ role: 'user', content: 'tell me a story' }],
    stream: true,
  });
  let text = '';
  let usage = null;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? '';
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, 'Hello from remote');
  assert.deepEqual(usage, { prompt_tokens: 7, completion_tokens: 3, total_tokens: 10 });
});

test('a tool call round trip', async () => {
  const tools = [{
    type: 'function',
    function: { name: 'list_dir', description: 'List a directory', parameters: { type: 'object', properties: { path: { type: 'string' } } } },
  }];
  const messages = [{ role: 'user', content: 'what is in this folder' }];
  const first = await client().chat.completions.create({ model: 'gpt-test', messages, tools });
  const call = first.choices[0].message.tool_calls[0];
  assert.equal(call.function.name, 'list_dir');
  // The assistant turn is sent back with content "" (null is refused by design).
  messages.push({ role: 'assistant', content: '', tool_calls: [call] });
  messages.push({ role: 'tool', tool_call_id: call.id, content: 'a.txt b.txt' });
  const second = await client().chat.completions.create({ model: 'gpt-test', messages, tools });
  assert.equal(second.choices[0].message.content, 'tool result received: a.txt b.txt');
});

test('models.list()', async () => {
  const ids = [];
  for await (const m of client().models.list()) ids.push([m.id, m.owned_by]);
  assert.deepEqual(ids, [['local-model', 'corvanth-local'], ['gpt-test', 'remote'], ['down-model', 'down']]);
});

test('a wrong key is the library\'s AuthenticationError', async () => {
  await assert.rejects(
    client('wrong').chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'hi' }] }),
    (e) => {
      assert.ok(e instanceof OpenAI.AuthenticationError);
      assert.equal(e.status, 401);
      assert.equal(e.code, 'UNAUTHORIZED');
      assert.equal(e.error.message, 'Unauthorized: Invalid or missing API key');
      return true;
    });
});

test('an upstream that is down is a 502 with the gateway\'s code', async () => {
  await assert.rejects(
    client().chat.completions.create({ model: 'down-model', messages: [{ role: 'user', content: 'hi' }] }),
    (e) => {
      assert.ok(e instanceof OpenAI.InternalServerError);
      assert.equal(e.status, 502);
      assert.equal(e.code, 'UPSTREAM_ERROR');
      assert.match(e.error.message, /^Upstream error: Failed to call upstream: /);
      return true;
    });
});

test('a mid-stream abort surfaces as an error in the iterator', async () => {
  const stream = await client().chat.completions.create({
    model: 'gpt-test',
    messages: [{ role: 'user', content: 'please abort' }],
    stream: true,
  });
  let text = '';
  await assert.rejects(async () => {
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
  });
  assert.equal(text, 'Hello');
});
