// OpenCode headless (`opencode run --format json`) through the gateway, with
// a configuration that declares the gateway as its one provider: an
// OpenAI-compatible provider (chat completions), and an Anthropic provider
// (Messages, translated for the chat stand-in and passed through to the
// Anthropic stand-in). Each run reads a file of the test with OpenCode's own
// read tool, and the file's content reaches the answer. Nothing leaves the
// machine: a temporary HOME, no model list fetch, no plugins, no updates, no
// sharing, and proxies that refuse.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startAnthropicStandin } from './anthropic-standin.mjs';
import { opencode, requestsSince } from './agents.mjs';
import { gatewayForTests, scratch } from './gateway.mjs';

const env = gatewayForTests(before, after, {
  anthropic: () => startAnthropicStandin({ name: 'anthropic' }),
  noFastLocal: true,
});

const runs = [
  { provider: 'openai', model: 'gpt-test', key: 'k-dev', dialect: 'chat' },
  { provider: 'anthropic', model: 'claude-test', key: 'k-claude', dialect: 'messages' },
  { provider: 'anthropic', model: 'claude-pass', key: 'k-claude', dialect: 'messages' },
];

for (const { provider, model, key, dialect } of runs) {
  test(`OpenCode with ${provider === 'openai' ? 'an OpenAI-compatible' : 'an Anthropic'} provider reads a file (${model})`, async () => {
    const work = scratch('corvanth-opencode-work-');
    const file = path.join(work, 'notes.txt');
    writeFileSync(file, 'the secret word is pelican\n');
    const before = (await (await fetch(`${env.base.slice(0, -3)}/requests`)).json()).requests[0]?.id ?? 0;
    const events = await opencode(env.base, provider, `read the file ${file} and say what it holds`, model, key, work);
    const use = events.find((e) => e.type === 'tool_use');
    assert.equal(use?.part.tool, 'read');
    assert.equal(use.part.state.status, 'completed', JSON.stringify(use.part.state));
    const said = events.filter((e) => e.type === 'text').map((e) => e.part.text).join('');
    assert.match(said, /tool result received: .*the secret word is pelican/s);
    const turns = (await requestsSince(env.base, before)).filter((r) => r.model === model);
    assert.ok(turns.length >= 2, JSON.stringify(turns));
    for (const r of turns) {
      assert.equal(r.dialect, dialect);
      assert.equal(r.status, 200);
      assert.equal(r.ending, 'complete');
    }
  });
}
