// Anthropic Messages clients through the gateway: the Anthropic SDK (plain,
// streamed, a tool loop, count_tokens) and Claude Code headless (`claude -p`,
// a round trip through its Read tool). Each runs in two modes: translated
// ("claude-test": the gateway speaks chat completions to a chat stand-in) and
// passthrough ("claude-pass": an Anthropic stand-in gets the client's
// requests unchanged). Fast-local routing is off here: Claude Code's turns
// carry reminders whose words the classifier would send to the local server.
// Nothing leaves the machine: Claude Code gets a temporary HOME, no retries,
// no nonessential traffic, and proxies that refuse.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import Anthropic from '@anthropic-ai/sdk';
import { startAnthropicStandin } from './anthropic-standin.mjs';
import { claude, requestsSince } from './agents.mjs';
import { gatewayForTests, scratch } from './gateway.mjs';

const env = gatewayForTests(before, after, {
  anthropic: () => startAnthropicStandin({ name: 'anthropic' }),
  noFastLocal: true,
});
const root = () => env.base.slice(0, -'/v1'.length);
const client = () => new Anthropic({ baseURL: root(), apiKey: 'k-claude', maxRetries: 0 });

const modes = [
  { mode: 'translated', model: 'claude-test', hello: 'Hello from remote', upstream: () => env.remote },
  { mode: 'passthrough', model: 'claude-pass', hello: 'Hello from anthropic', upstream: () => env.anthropic },
];

const listDir = {
  name: 'list_dir',
  description: 'List a directory',
  input_schema: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
};

for (const { mode, model, hello, upstream } of modes) {
  test(`the Anthropic SDK, plain and streamed (${mode})`, async () => {
    const from = upstream().requests.length;
    const plain = await client().messages.create({
      model, max_tokens: 100, system: 'Be brief.', messages: [{ role: 'user', content: 'tell me a story' }],
    });
    assert.equal(plain.type, 'message');
    assert.equal(plain.content[0].text, hello);
    assert.equal(plain.stop_reason, 'end_turn');
    assert.ok(plain.usage.input_tokens > 0);

    const stream = client().messages.stream({ model, max_tokens: 100, messages: [{ role: 'user', content: 'tell me a story' }] });
    let text = '';
    stream.on('text', (t) => { text += t; });
    const final = await stream.finalMessage();
    assert.equal(text, hello);
    assert.equal(final.content[0].text, hello);
    assert.ok(final.usage.output_tokens > 0);
    assert.equal(upstream().requests.length, from + 2);
  });

  test(`the Anthropic SDK's tool loop (${mode})`, async () => {
    // The chat stand-in calls the first tool it is offered; the Anthropic
    // stand-in is asked to read a file.
    const ask = mode === 'translated' ? 'what is in this folder' : 'please read the file /tmp/x.txt';
    const tools = mode === 'translated' ? [listDir] : [{ ...listDir, name: 'Read' }];
    const messages = [{ role: 'user', content: ask }];
    const first = await client().messages.create({ model, max_tokens: 100, tools, messages });
    assert.equal(first.stop_reason, 'tool_use');
    const use = first.content.find((b) => b.type === 'tool_use');
    assert.equal(typeof use.input, 'object');
    messages.push({ role: 'assistant', content: first.content });
    messages.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: 'a.txt b.txt' }] });
    const second = await client().messages.create({ model, max_tokens: 100, tools, messages });
    assert.equal(second.content[0].text, 'tool result received: a.txt b.txt');
  });

  test(`count_tokens (${mode})`, async () => {
    const counted = await client().messages.countTokens({ model, messages: [{ role: 'user', content: 'count these words' }] });
    assert.ok(counted.input_tokens > 0);
    if (mode === 'passthrough') assert.equal(counted.input_tokens, 13);
  });
}

for (const { mode, model, upstream } of modes) {
  test(`Claude Code reads a file through its Read tool (${mode})`, async () => {
    const dir = scratch('corvanth-read-');
    const file = path.join(dir, 'notes.txt');
    writeFileSync(file, `the marker is ${mode}-4711\n`);
    const from = upstream().requests.length;
    const lastId = (await requestsSince(env.base, 0)).at(-1)?.id ?? 0;
    const result = await claude(root(), `please read the file ${file}`, model);
    assert.equal(result.is_error, false, JSON.stringify(result));
    assert.match(result.result, new RegExp(`tool result received: .*the marker is ${mode}-4711`, 's'));
    assert.ok(upstream().requests.length >= from + 2);
    // Each upstream call reported 4 input tokens read from the prompt
    // cache (of 7 in a chat answer; besides 21 in a Messages one): Claude
    // Code sees them as cache reads, apart from its input, every turn.
    const calls = upstream().requests.length - from;
    const { usage } = result;
    assert.equal(usage.cache_read_input_tokens, 4 * calls, JSON.stringify(usage));
    assert.equal(usage.input_tokens, (mode === 'translated' ? 3 : 21) * calls, JSON.stringify(usage));
    // The gateway's record keeps all the input, cache reads among it.
    const turns = (await requestsSince(env.base, lastId)).filter((r) => r.dialect === 'messages');
    assert.equal(turns.length, calls, JSON.stringify(turns));
    assert.ok(turns.every((r) => r.cache_read_tokens === 4 && r.input_tokens === (mode === 'translated' ? 7 : 25)),
      JSON.stringify(turns));
  });
}
