// What the gateway decides and reports for real agents' turns, with
// fast-local routing on (SHELL and META) and a local context large enough
// for their prompts: Claude Code's reminders and Codex's environment are the
// agents' words, not the person's, so an architecture question goes remote
// and "list the files" goes local, on every turn of the tool loop. Each
// streamed turn is recorded complete, with the upstream's own counts, even
// when the client hangs up right after the final event (Codex does).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startAnthropicStandin } from './anthropic-standin.mjs';
import { startResponsesStandin } from './responses-standin.mjs';
import { claude, codex, requestsSince } from './agents.mjs';
import { gatewayForTests, scratch, until } from './gateway.mjs';

const env = gatewayForTests(before, after, {
  anthropic: () => startAnthropicStandin({ name: 'anthropic' }),
  responses: () => startResponsesStandin({ name: 'responses' }),
  maxContext: 1000000,
});
const root = () => env.base.slice(0, -'/v1'.length);
const lastId = async () => (await requestsSince(env.base, 0)).at(-1)?.id ?? 0;

function noteFile(words) {
  const file = path.join(scratch('corvanth-notes-'), 'notes.txt');
  writeFileSync(file, `the marker is ${words}\n`);
  return file;
}

// Every turn since `from` took `route` for `intent`, ended complete and
// counted the upstream's tokens. (Claude Code first tries a conversation with
// a system-role message, which the Messages API refuses; those refusals are
// left out.)
const systemRoleRefused = (r) => r.status === 400 && r.route === 'none' && /unknown role 'system'/.test(r.error?.message ?? '');
async function assertTurns(from, dialect, route, intent, atLeast) {
  const turns = (await requestsSince(env.base, from)).filter((r) => r.dialect === dialect && !systemRoleRefused(r));
  assert.ok(turns.length >= atLeast, JSON.stringify(turns));
  for (const r of turns) {
    assert.equal(r.route, route, JSON.stringify(r));
    assert.equal(r.intent, intent, JSON.stringify(r));
    assert.equal(r.status, 200, JSON.stringify(r));
    assert.equal(r.ending, 'complete', JSON.stringify(r));
    assert.equal(r.tokens_estimated, false, JSON.stringify(r));
    assert.ok(r.output_tokens > 0, JSON.stringify(r));
  }
  return turns;
}

test('Claude Code: an architecture question goes remote on every turn', async () => {
  const from = await lastId();
  const file = noteFile('arch-4711');
  const result = await claude(root(), `explain this architecture, please read the file ${file}`, 'claude-test');
  assert.equal(result.is_error, false, JSON.stringify(result));
  assert.match(result.result, /tool result received: .*arch-4711/s);
  await assertTurns(from, 'messages', 'remote', 'ARCHITECTURE', 2);
});

test('Claude Code: "list the files" goes local on every turn', async () => {
  const from = await lastId();
  const file = noteFile('list-4711');
  const result = await claude(root(), `list the files in src, then read the file ${file}`, 'claude-test');
  assert.equal(result.is_error, false, JSON.stringify(result));
  assert.match(result.result, /tool result received: .*list-4711/s);
  const turns = await assertTurns(from, 'messages', 'local', 'SHELL', 2);
  assert.ok(turns.every((r) => r.input_tokens === 7 && r.output_tokens === 3), JSON.stringify(turns));
});

const codexModes = [
  { mode: 'translated', model: 'codex-test', upstream: 'remote-chat', input: 7 },
  { mode: 'passthrough', model: 'codex-pass', upstream: 'openai', input: 12 },
];

for (const { mode, model, upstream, input } of codexModes) {
  test(`Codex: an architecture question goes remote on every turn (${mode})`, async () => {
    const from = await lastId();
    const events = await codex(env.base, 'explain this architecture in one sentence', model);
    assert.ok(events.some((e) => e.type === 'turn.completed'), JSON.stringify(events));
    const turns = await assertTurns(from, 'responses', 'remote', 'ARCHITECTURE', 2);
    assert.ok(turns.every((r) => r.upstream === upstream && r.input_tokens === input), JSON.stringify(turns));
  });
}

test('Codex: "list the files" goes local on every turn', async () => {
  const from = await lastId();
  const file = noteFile('codex-4711');
  const events = await codex(env.base, `list the files: run the command \`cat ${file}\``, 'codex-test');
  const said = events.filter((e) => e.type === 'item.completed' && e.item.type === 'agent_message').at(-1);
  assert.ok(said, JSON.stringify(events));
  assert.match(said.item.text, /tool result received: .*codex-4711/s);
  await assertTurns(from, 'responses', 'local', 'SHELL', 2);
});

test('/stats and /metrics count what the upstreams said', async () => {
  // Local turns of its own, whole and streamed, so the counts are never
  // compared empty (the test run alone).
  for (const stream of [false, true]) {
    const r = await fetch(`${env.base}/chat/completions`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: 'Bearer k-dev' },
      body: JSON.stringify({ model: 'gpt-test', stream, messages: [{ role: 'user', content: 'list the files here' }] }),
    });
    assert.equal(r.status, 200);
    await r.text();
  }
  // A stream is recorded as it ends, just after its last byte.
  const records = await until(async () => {
    const all = await requestsSince(env.base, 0);
    return all.some((r) => r.route === 'local' && r.stream) && all;
  }, 'the local stream recorded');
  const local = records.filter((r) => r.route === 'local');
  assert.ok(local.some((r) => !r.stream), JSON.stringify(local));
  const tokens = local.reduce((n, r) => n + r.input_tokens + r.output_tokens, 0);
  assert.ok(tokens > 0, JSON.stringify(local));
  const metrics = await (await fetch(`${root()}/metrics`)).text();
  const counted = ['input', 'output'].map((t) => Number(new RegExp(`corvanth_local_tokens_total\\{gen_ai_token_type="${t}"\\} (\\d+)`).exec(metrics)?.[1]));
  assert.equal(counted[0] + counted[1], tokens, metrics);
  const stats = await (await fetch(`${root()}/stats`)).json();
  assert.equal(stats.llm.stream_input_tokens + stats.llm.stream_output_tokens + stats.llm.input_tokens + stats.llm.output_tokens, tokens);
});
