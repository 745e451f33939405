// The official OpenAI client library for Node against the gateway, in front
// of two stand-in inference servers (a "local" and a "remote" one).
// The library speaks HTTP/1.1 through fetch; it offers no cleartext HTTP/2
// (prior knowledge), so h2c is covered by the service tests instead.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { gatewayForTests } from './gateway.mjs';

const env = gatewayForTests(before, after);

const client = (apiKey = 'k-dev') => new OpenAI({ baseURL: env.base, apiKey, maxRetries: 0 });

test('a non-streaming completion', async () => {
  const r = await client().chat.completions.create({
    model: 'gpt-test',
    messages: [{ role: 'user', content: 'tell me a story' }],
  });
  assert.equal(r.choices[0].message.content, 'Hello from remote');
  assert.equal(r.usage.prompt_tokens, 7);
});

test('a fast-local completion goes to the local server with the local model', async () => {
  const before = env.local.requests.length;
  const r = await client().chat.completions.create({
    model: 'gpt-test',
    messages: [{ role: 'user', content: 'list the files here' }],
  });
  assert.equal(r.choices[0].message.content, 'Hello from local');
  assert.equal(env.local.requests.length, before + 1);
  assert.equal(env.local.requests.at(-1).body.model, 'local-model');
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
  assert.deepEqual(usage, { prompt_tokens: 7, completion_tokens: 3, total_tokens: 10, prompt_tokens_details: { cached_tokens: 4 } });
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
