// A profile's limits as the real SDKs meet them: over its requests per
// minute, each API's client reads the gateway's 429 as its own rate-limit
// error, with the delay to wait; under it, OpenAI's client sees the
// x-ratelimit-* headers it knows. Fast-local routing is off: every request
// goes to the remote stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI, ApiError } from '@google/genai';
import { gatewayForTests } from './gateway.mjs';

const env = gatewayForTests(before, after, { noFastLocal: true, limits: { requests_per_minute: 1, tokens_per_minute: 100000 } });
const root = () => env.base.slice(0, -'/v1'.length);

test('the OpenAI SDK: the limit headers, then a RateLimitError with retry-after', async () => {
  const client = new OpenAI({ baseURL: env.base, apiKey: 'k-limited', maxRetries: 0 });
  const { data, response } = await client.chat.completions
    .create({ model: 'gpt-test', messages: [{ role: 'user', content: 'tell me a story' }] }).withResponse();
  assert.equal(data.choices[0].message.content, 'Hello from remote');
  assert.equal(response.headers.get('x-ratelimit-limit-requests'), '1');
  assert.equal(response.headers.get('x-ratelimit-remaining-requests'), '0');
  assert.equal(response.headers.get('x-ratelimit-reset-requests'), '1m0s');
  await assert.rejects(client.chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'again' }] }), (e) => {
    assert.ok(e instanceof OpenAI.RateLimitError, String(e));
    assert.equal(e.status, 429);
    assert.equal(e.code, 'RATE_LIMITED');
    const wait = Number(e.headers.get('retry-after'));
    assert.ok(wait >= 1 && wait <= 60, String(wait));
    assert.match(e.message, /requests_per_minute of 1/);
    return true;
  });
});

test('the Anthropic SDK: a RateLimitError of type rate_limit_error', async () => {
  const client = new Anthropic({ baseURL: root(), apiKey: 'k-limited', maxRetries: 0 });
  await assert.rejects(client.messages.create({ model: 'gpt-test', max_tokens: 16, messages: [{ role: 'user', content: 'hi' }] }), (e) => {
    assert.ok(e instanceof Anthropic.RateLimitError, String(e));
    assert.equal(e.error?.error?.type, 'rate_limit_error');
    assert.ok(Number(e.headers.get('retry-after')) >= 1);
    return true;
  });
});

test('the Gemini SDK: RESOURCE_EXHAUSTED with the delay in RetryInfo', async () => {
  const client = new GoogleGenAI({ apiKey: 'k-limited', httpOptions: { baseUrl: root(), retryOptions: { attempts: 1 } } });
  await assert.rejects(client.models.generateContent({ model: 'gpt-test', contents: 'hi' }), (e) => {
    assert.ok(e instanceof ApiError, String(e));
    assert.equal(e.status, 429);
    assert.match(e.message, /RESOURCE_EXHAUSTED/);
    assert.match(e.message, /"retryDelay":"\d+s"/);
    return true;
  });
});
