// The coding agents as the interop tests run them: headless, offline, each
// in a temporary HOME of its own, against the gateway.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { runOffline, scratch } from './gateway.mjs';

const bin = (name) => path.resolve(import.meta.dirname, 'node_modules/.bin', name);

// Runs `claude -p PROMPT` against the gateway at `root` (no "/v1");
// resolves with its JSON result.
export async function claude(root, prompt, model) {
  const home = scratch('corvanth-claude-');
  const { code, out, err } = await runOffline(bin('claude'), ['-p', prompt, '--model', model, '--output-format', 'json', '--allowedTools', 'Read'], {
    cwd: home,
    env: {
      HOME: home, TMPDIR: home,
      ANTHROPIC_BASE_URL: root, ANTHROPIC_API_KEY: 'k-claude',
      ANTHROPIC_SMALL_FAST_MODEL: model, ANTHROPIC_DEFAULT_HAIKU_MODEL: model,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1', DISABLE_TELEMETRY: '1',
      DISABLE_ERROR_REPORTING: '1', CLAUDE_CODE_MAX_RETRIES: '0',
    },
  });
  assert.equal(code, 0, `claude exited with ${code}: ${err}${out}`);
  return JSON.parse(out);
}

// Runs `codex exec PROMPT` against the gateway at `base` (its "/v1" URL);
// resolves with its JSONL events.
export async function codex(base, prompt, model) {
  const home = scratch('corvanth-codex-');
  writeFileSync(path.join(home, 'config.toml'), [
    `model = "${model}"`,
    'model_provider = "corvanth"',
    'check_for_update_on_startup = false',
    '[analytics]',
    'enabled = false',
    '[model_providers.corvanth]',
    'name = "corvanth"',
    `base_url = "${base}"`,
    'env_key = "CORVANTH_KEY"',
    'wire_api = "responses"',
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
  ].join('\n'));
  const { code, out, err } = await runOffline(bin('codex'), ['exec', '--skip-git-repo-check', '--sandbox', 'read-only', '--json', prompt], {
    cwd: home,
    env: { HOME: home, TMPDIR: home, CODEX_HOME: home, CORVANTH_KEY: 'k-codex' },
  });
  assert.equal(code, 0, `codex exited with ${code}: ${err}${out}`);
  return out.split('\n').filter((line) => line.trim()).map((line) => JSON.parse(line));
}

// The gateway's request log after `afterId`, oldest first.
export async function requestsSince(base, afterId) {
  const root = base.endsWith('/v1') ? base.slice(0, -'/v1'.length) : base;
  const { requests } = await (await fetch(`${root}/requests`)).json();
  return requests.filter((r) => r.id > afterId).reverse();
}

// Runs `gemini -p PROMPT` (Gemini CLI, headless) against the gateway at
// `root` (no "/v1"), in `cwd`; resolves with its stream-json events.
export async function gemini(root, prompt, model, cwd) {
  const home = scratch('corvanth-gemini-');
  mkdirSync(path.join(home, '.gemini'));
  writeFileSync(path.join(home, '.gemini', 'settings.json'), JSON.stringify({
    security: { auth: { selectedType: 'gemini-api-key' } },
    general: { disableAutoUpdate: true, disableUpdateNag: true },
    privacy: { usageStatisticsEnabled: false },
    telemetry: { enabled: false },
  }));
  const { code, out, err } = await runOffline(bin('gemini'), ['-p', prompt, '--model', model, '--output-format', 'stream-json', '--yolo'], {
    cwd: cwd ?? home,
    env: {
      HOME: home, TMPDIR: home, GOOGLE_GEMINI_BASE_URL: root, GEMINI_API_KEY: 'k-gemini',
      GEMINI_CLI_TRUST_WORKSPACE: 'true', GEMINI_TELEMETRY_ENABLED: 'false', NO_BROWSER: 'true',
    },
  });
  assert.equal(code, 0, `gemini exited with ${code}: ${err}${out}`);
  return out.split('\n').filter((line) => line.trim().startsWith('{')).map((line) => JSON.parse(line));
}

// OpenCode's own build for this platform, pinned as its npm package (the
// `opencode-ai` wrapper only picks one of these by an install script).
const opencodeBin = path.resolve(import.meta.dirname, 'node_modules/opencode-linux-x64/bin/opencode');

// Runs `opencode run PROMPT` (OpenCode, headless) in `cwd` with one provider
// on the gateway: `kind` "openai" (an OpenAI-compatible provider at `base`,
// the "/v1" URL) or "anthropic" (an Anthropic provider); resolves with its
// JSON events. Model downloads, plugins, updates and sharing are off.
export async function opencode(base, kind, prompt, model, key, cwd) {
  const home = scratch('corvanth-opencode-');
  const provider = kind === 'openai'
    ? { npm: '@ai-sdk/openai-compatible', name: 'corvanth', options: { baseURL: base, apiKey: key }, models: { [model]: { name: model } } }
    : { npm: '@ai-sdk/anthropic', name: 'corvanth', options: { baseURL: base, apiKey: key }, models: { [model]: { name: model } } };
  const config = {
    $schema: 'https://opencode.ai/config.json',
    provider: { corvanth: provider },
    model: `corvanth/${model}`,
    autoupdate: false,
    share: 'disabled',
    permission: { edit: 'deny', bash: 'deny', webfetch: 'deny', external_directory: 'allow' },
  };
  const { code, out, err } = await runOffline(opencodeBin, ['run', '--format', 'json', prompt], {
    cwd: cwd ?? home,
    env: {
      HOME: home, TMPDIR: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CACHE_HOME: path.join(home, '.cache'), XDG_STATE_HOME: path.join(home, '.local/state'),
      OPENCODE_CONFIG_CONTENT: JSON.stringify(config), OPENCODE_DISABLE_AUTOUPDATE: '1', OPENCODE_DISABLE_MODELS_FETCH: '1',
      OPENCODE_DISABLE_DEFAULT_PLUGINS: '1', OPENCODE_DISABLE_LSP_DOWNLOAD: '1', OPENCODE_DISABLE_CLAUDE_CODE: '1',
      OPENCODE_DISABLE_PROJECT_CONFIG: '1', OPENCODE_DISABLE_EXTERNAL_SKILLS: '1',
    },
  });
  assert.equal(code, 0, `opencode exited with ${code}: ${err}${out}`);
  return out.split('\n').filter((line) => line.trim().startsWith('{')).map((line) => JSON.parse(line));
}
