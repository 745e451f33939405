// OpenAI Responses clients through the gateway: the OpenAI SDK's
// `responses` (plain, streamed, a function tool loop, a custom tool) and
// Codex headless (`codex exec`, a round trip through its shell tool). Each
// runs in three modes: translated for a remote ("codex-test": the gateway
// speaks chat completions to the chat stand-in behind an `api: chat`
// upstream), translated for the local server ("local-model", the local
// stand-in), and passthrough ("codex-pass": a Responses stand-in gets the
// client's requests unchanged). Fast-local
// routing is off here: Codex's turns carry context whose words the
// classifier would send to the local server.
// Nothing leaves the machine: Codex gets a temporary HOME and CODEX_HOME, a
// provider on the gateway, no retries, and proxies that refuse.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import OpenAI from 'openai';
import { startResponsesStandin } from './responses-standin.mjs';
import { codex, requestsSince } from './agents.mjs';
import { gatewayForTests, scratch } from './gateway.mjs';

const env = gatewayForTests(before, after, {
  responses: () => startResponsesStandin({ name: 'responses' }),
  noFastLocal: true,
});
const client = () => new OpenAI({ baseURL: env.base, apiKey: 'k-codex', maxRetries: 0 });

const modes = [
  { mode: 'translated', model: 'codex-test', hello: 'Hello from remote', upstream: () => env.remote },
  { mode: 'local', model: 'local-model', hello: 'Hello from local', upstream: () => env.local },
  { mode: 'passthrough', model: 'codex-pass', hello: 'Hello from responses', upstream: () => env.responses },
];

const listDir = {
  type: 'function',
  name: 'list_dir',
  description: 'List a directory',
  parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'], additionalProperties: false },
  strict: true,
};

async function stats() {
  return (await fetch(`${env.base.slice(0, -'/v1'.length)}/stats`)).json();
}

for (const { mode, model, hello, upstream } of modes) {
  test(`the OpenAI SDK's responses, plain and streamed (${mode})`, async () => {
    const from = upstream().requests.length;
    const before = (await stats()).per_model?.[model]?.output_tokens ?? 0;
    const plain = await client().responses.create({ model, instructions: 'Be brief.', input: 'tell me a story', store: false });
    assert.equal(plain.object, 'response');
    assert.equal(plain.status, 'completed');
    assert.match(plain.id, /^resp_/);
    assert.equal(plain.output_text, hello);
    assert.ok(plain.usage.input_tokens > 0 && plain.usage.total_tokens === plain.usage.input_tokens + plain.usage.output_tokens);

    const stream = client().responses.stream({ model, input: [{ role: 'user', content: 'tell me a story' }] });
    let text = '';
    const types = new Set();
    for await (const event of stream) {
      types.add(event.type);
      if (event.type === 'response.output_text.delta') text += event.delta;
    }
    const final = await stream.finalResponse();
    assert.equal(text, hello);
    assert.equal(final.output_text, hello);
    assert.ok(types.has('response.created') && types.has('response.completed'), [...types].join(' '));
    assert.ok(final.usage.output_tokens > 0);
    assert.equal(upstream().requests.length, from + 2);
    // Both answers are counted, the stream from its last event.
    const after = (await stats()).per_model?.[model]?.output_tokens ?? 0;
    assert.equal(after - before, plain.usage.output_tokens + final.usage.output_tokens);
  });

  test(`the OpenAI SDK's function tool loop (${mode})`, async () => {
    const input = [{ role: 'user', content: 'what is in this folder' }];
    const first = await client().responses.create({ model, tools: [listDir], input });
    const call = first.output.find((item) => item.type === 'function_call');
    assert.ok(call, JSON.stringify(first.output));
    assert.equal(call.name, 'list_dir');
    assert.deepEqual(JSON.parse(call.arguments), { path: '.' });
    // The documented loop: the output goes back as returned, then the result.
    input.push(...first.output, { type: 'function_call_output', call_id: call.call_id, output: 'a.txt b.txt' });
    const second = await client().responses.create({ model, tools: [listDir], input });
    assert.equal(second.output_text, 'tool result received: a.txt b.txt');
  });
}

test('a custom tool is called with freeform input (translated)', async () => {
  const tools = [{ type: 'custom', name: 'apply_patch', description: 'Apply a patch' }, { type: 'web_search' }];
  const input = [{ role: 'user', content: 'patch the readme' }];
  const stream = client().responses.stream({ model: 'codex-test', tools, input });
  const first = await stream.finalResponse();
  const call = first.output.find((item) => item.type === 'custom_tool_call');
  assert.ok(call, JSON.stringify(first.output));
  assert.equal(call.name, 'apply_patch');
  assert.equal(typeof call.input, 'string');
  // The chat upstream saw one function tool with a string `input`, and no
  // hosted tool.
  const sent = env.remote.requests.at(-1).body;
  assert.deepEqual(sent.tools.map((t) => t.function.name), ['apply_patch']);
  assert.deepEqual(sent.tools[0].function.parameters.required, ['input']);
  input.push(...first.output, { type: 'custom_tool_call_output', call_id: call.call_id, output: 'patched' });
  const second = await client().responses.create({ model: 'codex-test', tools, input });
  assert.equal(second.output_text, 'tool result received: patched');
});

for (const { mode, model, upstream } of modes) {
  test(`Codex runs a command through its shell tool (${mode})`, async () => {
    const dir = scratch('corvanth-codex-run-');
    const file = path.join(dir, 'notes.txt');
    writeFileSync(file, `the marker is ${mode}-4711\n`);
    const from = upstream().requests.length;
    const lastId = (await requestsSince(env.base, 0)).at(-1)?.id ?? 0;
    const events = await codex(env.base, `run the command \`cat ${file}\``, model);
    const ran = events.find((e) => e.type === 'item.completed' && e.item.type === 'command_execution');
    assert.ok(ran, JSON.stringify(events));
    assert.equal(ran.item.exit_code, 0);
    const said = events.filter((e) => e.type === 'item.completed' && e.item.type === 'agent_message').at(-1);
    assert.ok(said, JSON.stringify(events));
    assert.match(said.item.text, new RegExp(`tool result received: .*the marker is ${mode}-4711`, 's'));
    const done = events.find((e) => e.type === 'turn.completed');
    assert.ok(done, JSON.stringify(events));
    assert.ok(upstream().requests.length >= from + 2);
    // Each call reported its cached input (4 of 7 from a chat upstream, 8 of
    // 12 from a Responses one): Codex counts it as cached, inside its input.
    const calls = upstream().requests.length - from;
    const [input, cached] = mode === 'passthrough' ? [12, 8] : [7, 4];
    assert.equal(done.usage.input_tokens, input * calls, JSON.stringify(done.usage));
    assert.equal(done.usage.cached_input_tokens, cached * calls, JSON.stringify(done.usage));
    const turns = (await requestsSince(env.base, lastId)).filter((r) => r.dialect === 'responses');
    assert.equal(turns.length, calls, JSON.stringify(turns));
    assert.ok(turns.every((r) => r.cache_read_tokens === cached && r.input_tokens === input), JSON.stringify(turns));
  });
}
