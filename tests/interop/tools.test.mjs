// Tool loops as real clients run them, through the gateway: the OpenAI
// client's documented loop (the assistant message sent back exactly as it
// came, content null), an Agents SDK agent with a function tool on the
// chat-completions model, and the Vercel AI SDK's generateText with a tool
// over several steps. The stand-ins check requests as the real API does; the
// local one refuses the developer role, as local chat templates do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { Agent, run, tool as agentTool, setTracingDisabled, OpenAIChatCompletionsModel } from '@openai/agents';
import { generateText, tool, stepCountIs } from 'ai';
import { createOpenAI } from '@ai-sdk/openai';
import { z } from 'zod';
import { gatewayForTests } from './gateway.mjs';

// Nothing leaves the machine: the Agents SDK would export traces to OpenAI.
process.env.OPENAI_AGENTS_DISABLE_TRACING = '1';
setTracingDisabled(true);

const env = gatewayForTests(before, after, { localRoles: ['system', 'user', 'assistant', 'tool'] });

const client = () => new OpenAI({ baseURL: env.base, apiKey: 'k-dev', maxRetries: 0 });

const listDir = {
  type: 'function',
  function: {
    name: 'list_dir',
    description: 'List a directory',
    parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
  },
};

// The calls the gateway made to a stand-in since `from`.
const since = (standin, from) => standin.requests.slice(from).map((r) => r.body);

for (const [side, text] of [['remote', 'what is in this folder'], ['local', 'list the files here']]) {
  test(`the openai client's tool loop, not streamed (${side})`, async () => {
    const standin = side === 'local' ? env.local : env.remote;
    const from = standin.requests.length;
    const messages = [
      { role: 'developer', content: 'Answer briefly.' },
      { role: 'user', content: text },
    ];
    const first = await client().chat.completions.create({ model: 'gpt-test', messages, tools: [listDir], stop: 'END' });
    const message = first.choices[0].message;
    assert.equal(message.content, null);
    const [call] = message.tool_calls;
    assert.equal(call.function.name, 'list_dir');
    messages.push(message);
    messages.push({ role: 'tool', tool_call_id: call.id, content: 'a.txt b.txt' });
    const second = await client().chat.completions.create({ model: 'gpt-test', messages, tools: [listDir], stop: 'END' });
    assert.equal(second.choices[0].message.content, 'tool result received: a.txt b.txt');

    const seen = since(standin, from);
    assert.equal(seen.length, 2);
    assert.equal(seen[1].messages[2].content, null);
    assert.equal(seen[1].stop, 'END');
    assert.equal(seen[1].messages[0].role, side === 'local' ? 'system' : 'developer');
  });
}

test("the openai client's tool loop, streamed", async () => {
  const messages = [{ role: 'user', content: 'what is in this folder' }];
  const stream = await client().chat.completions.create({ model: 'gpt-test', messages, tools: [listDir], stream: true });
  const calls = [];
  for await (const chunk of stream) {
    for (const d of chunk.choices[0]?.delta?.tool_calls ?? []) {
      calls[d.index] ??= { id: '', type: 'function', function: { name: '', arguments: '' } };
      if (d.id) calls[d.index].id = d.id;
      if (d.function?.name) calls[d.index].function.name += d.function.name;
      if (d.function?.arguments) calls[d.index].function.arguments += d.function.arguments;
    }
  }
  assert.equal(calls.length, 1);
  assert.equal(calls[0].function.arguments, '{"path":"."}');
  messages.push({ role: 'assistant', content: null, tool_calls: calls });
  messages.push({ role: 'tool', tool_call_id: calls[0].id, content: 'a.txt b.txt' });
  const again = await client().chat.completions.create({ model: 'gpt-test', messages, tools: [listDir], stream: true });
  let text = '';
  for await (const chunk of again) text += chunk.choices[0]?.delta?.content ?? '';
  assert.equal(text, 'tool result received: a.txt b.txt');
});

test('an Agents SDK agent with a function tool', async () => {
  const from = env.remote.requests.length;
  const seenArgs = [];
  const agent = new Agent({
    name: 'Files',
    instructions: 'Use the tool to answer.',
    model: new OpenAIChatCompletionsModel(client(), 'gpt-test'),
    tools: [agentTool({
      name: 'list_dir',
      description: 'List a directory',
      parameters: z.object({ path: z.string() }),
      execute: async ({ path }) => {
        seenArgs.push(path);
        return 'a.txt b.txt';
      },
    })],
  });
  const result = await run(agent, 'what is in this folder');
  assert.deepEqual(seenArgs, ['.']);
  assert.equal(result.finalOutput, 'tool result received: a.txt b.txt');
  const seen = since(env.remote, from);
  assert.equal(seen.length, 2);
  assert.ok(seen[1].messages.some((m) => m.role === 'assistant' && m.tool_calls?.length === 1));
});

test("the Vercel AI SDK's generateText with a tool over several steps", async () => {
  const from = env.remote.requests.length;
  const provider = createOpenAI({ baseURL: env.base, apiKey: 'k-dev' });
  const result = await generateText({
    model: provider.chat('gpt-test'),
    maxRetries: 0,
    stopWhen: stepCountIs(3),
    tools: {
      list_dir: tool({
        description: 'List a directory',
        inputSchema: z.object({ path: z.string() }),
        execute: async ({ path }) => `a.txt b.txt (in ${path})`,
      }),
    },
    prompt: 'what is in this folder',
  });
  assert.equal(result.steps.length, 2);
  assert.equal(result.text, 'tool result received: a.txt b.txt (in .)');
  assert.equal(since(env.remote, from).length, 2);
});
