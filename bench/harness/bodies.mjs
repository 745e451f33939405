// Writes the benchmark's fixed texts into a directory (argument 1): the
// request bodies a coding assistant sends (small.json, about 1 KB: a system
// and a user message; large.json, about 300 KB: a long conversation with
// tools, tool calls and their results), and the mock upstream's canned
// answers as nginx `return` lines (completion.inc, stream.inc, the
// Anthropic answer messages.inc and the Responses answer responses.inc), and
// the small request as Messages and Responses bodies. The same
// bytes on every run. No "stream" member: post.lua adds it for streams.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const out = process.argv[2];
if (!out) {
  console.error('usage: node bodies.mjs DIR');
  process.exit(2);
}
mkdirSync(out, { recursive: true });

let seed = 7;
const next = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
const pick = (list) => list[Math.floor(next() * list.length)];

const system = 'You are a careful software engineering assistant inside the user\'s repository. Keep changes small, ' +
  'follow the local conventions, run the tests before you claim a fix, and use the tools to read, search and run.';
const words = ['parser', 'buffer', 'socket', 'request', 'header', 'chunk', 'stream', 'retry', 'timeout', 'config',
  'handler', 'session', 'limit', 'queue', 'token', 'field', 'value', 'error', 'status', 'length'];
const sentence = (n) => Array.from({ length: n }, () => pick(words)).join(' ');

const small = {
  model: 'gpt-4o-mini',
  messages: [
    { role: 'system', content: system },
    { role: 'user', content: 'In src/http/chunked.cpp, read_chunk_size() refuses "1a;name=value" because it treats ' +
      'the semicolon as a bad hex digit. Chunk extensions are legal: stop at the first semicolon and skip the rest ' +
      'of the line. Show the change and a test that feeds sizes with and without extensions, upper and lower case ' +
      'hex, and a size that overflows 64 bits, which must still be refused. Keep the error texts as they are.' },
  ],
  temperature: 0.2,
  max_tokens: 512,
};

const tools = ['read_file', 'search', 'run_command', 'list_dir'].map((name) => ({
  type: 'function',
  function: {
    name,
    description: `Tool ${name}: ${sentence(12)}`,
    parameters: { type: 'object', properties: { arg: { type: 'string' } }, required: ['arg'] },
  },
}));
const large = { model: 'gpt-4o-mini', messages: [{ role: 'system', content: system }], tools, temperature: 0.2 };
for (let turn = 0; JSON.stringify(large).length < 300 * 1024; ++turn) {
  const id = `call_${String(turn).padStart(6, '0')}`;
  large.messages.push({ role: 'user', content: sentence(60) });
  large.messages.push({ role: 'assistant', content: null, tool_calls: [{ id, type: 'function',
    function: { name: pick(tools).function.name, arguments: JSON.stringify({ arg: `src/${pick(words)}.cpp` }) } }] });
  large.messages.push({ role: 'tool', tool_call_id: id, content: sentence(300) });
  large.messages.push({ role: 'assistant', content: sentence(80) });
}
large.messages.push({ role: 'user', content: 'Now summarise what you changed.' });

const usage = { prompt_tokens: 245, completion_tokens: 48, total_tokens: 293 };
const completion = {
  id: 'chatcmpl-bench', object: 'chat.completion', created: 1765000000, model: 'gpt-4o-mini',
  choices: [{ index: 0, message: { role: 'assistant', content: sentence(40) }, finish_reason: 'stop' }], usage,
};
const chunk = (delta, finish) => `data: ${JSON.stringify({ id: 'chatcmpl-bench', object: 'chat.completion.chunk',
  created: 1765000000, model: 'gpt-4o-mini', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
let events = chunk({ role: 'assistant', content: '' }, null);
for (let i = 0; i < 12; ++i) events += chunk({ content: ` ${pick(words)}` }, i === 11 ? 'stop' : null);
events += `data: ${JSON.stringify({ id: 'chatcmpl-bench', object: 'chat.completion.chunk', created: 1765000000,
  model: 'gpt-4o-mini', choices: [], usage })}\n\ndata: [DONE]\n\n`;

// The small request as a Messages body: for the gateway's translation
// (model gpt-4o-mini, served by a chat upstream) and passthrough (model
// claude-bench, served by an Anthropic upstream).
const messagesSmall = { model: 'gpt-4o-mini', max_tokens: 512, system: system, temperature: 0.2,
  messages: [{ role: 'user', content: small.messages[1].content }] };
const messagesAnswer = { id: 'msg_bench', type: 'message', role: 'assistant', model: 'claude-bench',
  content: [{ type: 'text', text: completion.choices[0].message.content }], stop_reason: 'end_turn', stop_sequence: null,
  usage: { input_tokens: 245, output_tokens: 48 } };

// The small request as a Responses body, as Codex sends it (developer and
// user messages as input items, store off): for the gateway's translation
// (model gpt-4o-mini, served by a chat upstream) and passthrough (model
// resp-bench, served by an OpenAI upstream's /responses).
const responsesSmall = { model: 'gpt-4o-mini', max_output_tokens: 512, temperature: 0.2, store: false,
  input: [{ type: 'message', role: 'developer', content: [{ type: 'input_text', text: system }] },
    { type: 'message', role: 'user', content: [{ type: 'input_text', text: small.messages[1].content }] }] };
const responsesAnswer = { id: 'resp_bench', object: 'response', created_at: 1765000000, status: 'completed', error: null,
  incomplete_details: null, model: 'resp-bench', output: [{ id: 'msg_bench', type: 'message', status: 'completed',
    role: 'assistant', content: [{ type: 'output_text', text: completion.choices[0].message.content, annotations: [] }] }],
  usage: { input_tokens: 245, output_tokens: 48, total_tokens: 293 } };

// nginx single-quoted strings: backslash and quote escaped.
const nginxReturn = (text) => `return 200 '${text.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}';\n`;
writeFileSync(path.join(out, 'small.json'), JSON.stringify(small));
writeFileSync(path.join(out, 'large.json'), JSON.stringify(large));
writeFileSync(path.join(out, 'completion.inc'), nginxReturn(JSON.stringify(completion) + '\n'));
writeFileSync(path.join(out, 'stream.inc'), nginxReturn(events));
writeFileSync(path.join(out, 'messages-small.json'), JSON.stringify(messagesSmall));
writeFileSync(path.join(out, 'passthrough-small.json'), JSON.stringify({ ...messagesSmall, model: 'claude-bench' }));
writeFileSync(path.join(out, 'messages.inc'), nginxReturn(JSON.stringify(messagesAnswer) + '\n'));
writeFileSync(path.join(out, 'responses-small.json'), JSON.stringify(responsesSmall));
writeFileSync(path.join(out, 'responses-passthrough-small.json'), JSON.stringify({ ...responsesSmall, model: 'resp-bench' }));
writeFileSync(path.join(out, 'responses.inc'), nginxReturn(JSON.stringify(responsesAnswer) + '\n'));
