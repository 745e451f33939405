// The GitHub Copilot CLI through the gateway's chat completions, in its
// bring-your-own-key mode (`copilot -p`, COPILOT_OFFLINE, COPILOT_PROVIDER_*).
// It offers `apply_patch` as a chat-completions custom tool: a remote OpenAI
// upstream gets it as sent and answers with a custom call; the local server
// gets a function tool, and its function call goes back to Copilot as the
// custom call. Either way Copilot applies the patch, and the tool's result
// reaches the answer. Nothing leaves the machine: a temporary HOME, offline
// mode, and proxies that refuse.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { gatewayForTests, runOffline, scratch } from './gateway.mjs';

const env = gatewayForTests(before, after);

async function copilot(prompt, model) {
  const home = scratch('corvanth-copilot-');
  const bin = path.resolve(import.meta.dirname, 'node_modules/.bin/copilot');
  const run = await runOffline(bin, ['-p', prompt, '--allow-all-tools', '--disable-client-telemetry'], {
    cwd: home,
    env: {
      HOME: home, TMPDIR: home, XDG_CONFIG_HOME: path.join(home, '.config'),
      COPILOT_OFFLINE: 'true', COPILOT_PROVIDER_BASE_URL: env.base, COPILOT_PROVIDER_API_KEY: 'k-dev',
      // The tools Copilot offers follow the model it thinks it talks to: a
      // GPT model gets apply_patch.
      COPILOT_MODEL: 'gpt-test', COPILOT_PROVIDER_WIRE_MODEL: model, COPILOT_AUTO_UPDATE: 'false', NO_COLOR: '1',
    },
  });
  return { ...run, home };
}

const modes = [
  { mode: 'remote', model: 'gpt-test', upstream: () => env.remote, sent: 'custom' },
  { mode: 'local', model: 'local-model', upstream: () => env.local, sent: 'function' },
];

for (const { mode, model, upstream, sent } of modes) {
  test(`Copilot CLI applies a patch through its custom tool (${mode})`, async () => {
    const from = upstream().requests.length;
    const { code, out, err, home } = await copilot(`apply the patch that adds hello.txt saying ${mode}-4711`, model);
    assert.equal(code, 0, `copilot exited with ${code}: ${err}${out}`);
    const file = path.join(home, 'hello.txt');
    assert.ok(existsSync(file), `${out}${err}`);
    assert.equal(readFileSync(file, 'utf8').trim(), `${mode}-4711`);
    assert.match(out, /tool result received: .*hello\.txt/s);
    const calls = upstream().requests.slice(from).filter((r) => r.url === '/v1/chat/completions');
    assert.ok(calls.length >= 2, `${calls.length} calls`);
    // What the upstream was offered, and how the call came back in the
    // history of the second turn.
    const patchTool = calls[0].body.tools.find((t) => (t.custom ?? t.function).name === 'apply_patch');
    assert.equal(patchTool.type, sent);
    const history = calls[1].body.messages.find((m) => m.tool_calls);
    assert.equal(history.tool_calls[0].type, sent);
    if (sent === 'function') assert.match(JSON.parse(history.tool_calls[0].function.arguments).input, /Add File: hello\.txt/);
  });
}
