// A stand-in inference server for the interop tests and the demo: speaks the
// chat-completions protocol with canned answers, whole or as a stream. No
// model and no key. Loopback only.
//
//   node standin.mjs --name remote --port 18601
//
// Behaviour, from the request:
// - "stream": true -> server-sent events: two content chunks, a usage chunk
//   when stream_options.include_usage is true, then [DONE];
// - a last user message containing "abort" -> one chunk, then the connection
//   is cut (a mid-stream failure);
// - tools and no tool result yet -> an assistant message with one tool call
//   (streamed as tool-call deltas when streaming): the file reader (Read,
//   read_file or read) for "read the file PATH", the shell tool for
//   "run the command `CMD`", else the first tool;
// - a tool result as the last message -> an answer that quotes it.
// Requests are checked the way the real API checks them (roles, content,
// tool results answering a call, stop, tool names) and refused with 400.
// `roles` narrows the accepted roles, as local chat templates do.
import http from 'node:http';

const kRoles = ['system', 'developer', 'user', 'assistant', 'tool'];

// The real API's refusal text for a request, or null when it would take it.
function refusal(body, roles) {
  const msgs = body.messages;
  if (!Array.isArray(msgs) || msgs.length === 0) return "Invalid 'messages': empty array.";
  const calls = new Set();
  for (const [i, m] of msgs.entries()) {
    if (!roles.includes(m.role)) return `Invalid value for 'messages[${i}].role': '${m.role}' is not supported.`;
    const content = m.content;
    const hasCalls = Array.isArray(m.tool_calls) && m.tool_calls.length > 0;
    if (content === undefined || content === null) {
      // Only an assistant's tool call may come without content.
      if (!(m.role === 'assistant' && hasCalls)) {
        return `Missing required parameter: 'messages[${i}].content'.`;
      }
    } else if (typeof content !== 'string' && !Array.isArray(content)) {
      return `Invalid type for 'messages[${i}].content'.`;
    }
    if (hasCalls) for (const c of m.tool_calls) calls.add(c.id);
    if (m.role === 'tool' && !calls.has(m.tool_call_id)) {
      return "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'.";
    }
  }
  if (body.stop !== undefined && body.stop !== null) {
    const ok = typeof body.stop === 'string' ||
      (Array.isArray(body.stop) && body.stop.length <= 4 && body.stop.every((x) => typeof x === 'string'));
    if (!ok) return "Invalid value for 'stop'.";
  }
  for (const [i, t] of (body.tools ?? []).entries()) {
    if (t.type === 'custom') {
      if (!/^[a-zA-Z0-9_-]{1,64}$/.test(t.custom?.name ?? '')) return `Invalid 'tools[${i}].custom.name'.`;
      continue;
    }
    if (t.type !== 'function' || !/^[a-zA-Z0-9_-]{1,64}$/.test(t.function?.name ?? '')) {
      return `Invalid 'tools[${i}].function.name'.`;
    }
    if (t.function.description !== undefined && typeof t.function.description !== 'string') {
      return `Invalid type for 'tools[${i}].function.description'.`;
    }
  }
  return null;
}

// The text of a message's content: a string, or its text parts.
export const textOf = (content) => typeof content === 'string' ? content
  : Array.isArray(content) ? content.filter((p) => p.type === 'text').map((p) => p.text).join('\n') : '';

// "read the file /some/path" in the newest user text, with a tool named Read
// offered: the call that reads it.
export function readRequest(userText, toolNames) {
  const m = /read the file (\S+)/.exec(userText);
  return m && toolNames.includes('Read') ? m[1] : null;
}

// "run the command `CMD`" in the newest user text, with a shell tool offered
// (Codex's exec_command, or shell): the call that runs it.
export function runRequest(userText, toolNames) {
  const m = /run the command `([^`]+)`/.exec(userText);
  if (!m) return null;
  if (toolNames.includes('exec_command')) return { name: 'exec_command', arguments: JSON.stringify({ cmd: m[1] }) };
  if (toolNames.includes('shell')) return { name: 'shell', arguments: JSON.stringify({ command: ['bash', '-lc', m[1]] }) };
  return null;
}

// "apply the patch that adds FILE saying WORDS" in the newest user text,
// with an apply_patch tool offered: the call that adds the file, as a custom
// tool's call (freeform input) or as a function's (the input as `input`).
export function patchRequest(userText, tools) {
  const m = /apply the patch that adds (\S+) saying (\S+)/.exec(userText);
  const tool = m && tools.find((t) => (t.custom ?? t.function)?.name === 'apply_patch');
  if (!tool) return null;
  const input = `*** Begin Patch\n*** Add File: ${m[1]}\n+${m[2]}\n*** End Patch\n`;
  return tool.type === 'custom'
    ? { id: 'call_patch', type: 'custom', custom: { name: 'apply_patch', input } }
    : { id: 'call_patch', type: 'function', function: { name: 'apply_patch', arguments: JSON.stringify({ input }) } };
}

// The file-reading tool among the offered ones: Claude Code's Read, Gemini
// CLI's read_file, OpenCode's read; with the arguments that name the file.
export function fileReader(names) {
  if (names.includes('Read')) return { name: 'Read', args: (file) => ({ file_path: file }) };
  if (names.includes('read_file')) return { name: 'read_file', args: (file) => ({ file_path: file }) };
  if (names.includes('read')) return { name: 'read', args: (file) => ({ filePath: file }) };
  return null;
}

function answerFor(body, name) {
  const msgs = Array.isArray(body.messages) ? body.messages : [];
  const last = msgs[msgs.length - 1] || {};
  if (last.role === 'tool') return { content: `tool result received: ${textOf(last.content)}` };
  if (Array.isArray(body.tools) && body.tools.length > 0) {
    const names = body.tools.map((t) => (t.custom ?? t.function).name);
    const lastUser = [...msgs].reverse().find((m) => m.role === 'user');
    const patch = patchRequest(textOf(lastUser?.content), body.tools);
    if (patch) return { tool_calls: [patch] };
    const reader = fileReader(names);
    const file = reader && readRequest(textOf(lastUser?.content), ['Read']);
    if (file) {
      return { tool_calls: [{ id: 'call_read', type: 'function', function: { name: reader.name, arguments: JSON.stringify(reader.args(file)) } }] };
    }
    const run = runRequest(textOf(lastUser?.content), names);
    if (run) return { tool_calls: [{ id: 'call_run', type: 'function', function: run }] };
    if (!reader) {
      return { tool_calls: [{ id: 'call_1', type: 'function', function: { name: names[0], arguments: '{"path":"."}' } }] };
    }
  }
  return { content: `Hello from ${name}` };
}

export function startStandin({ name = 'standin', port = 0, roles = kRoles } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = {};
      try { body = JSON.parse(raw); } catch { /* answered below */ }
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.url !== '/v1/chat/completions' || req.method !== 'POST') {
        res.writeHead(404).end();
        return;
      }
      const refused = refusal(body, roles);
      if (refused) {
        res.writeHead(400, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: refused, type: 'invalid_request_error', param: null, code: null } }));
        return;
      }
      // A server that is busy says when to come back.
      const lastUser = [...(Array.isArray(body.messages) ? body.messages : [])].reverse().find((m) => m.role === 'user');
      if (textOf(lastUser?.content) === 'are you busy?') {
        res.writeHead(429, { 'content-type': 'application/json', 'retry-after': '3', 'x-ratelimit-remaining-requests': '0' });
        res.end(JSON.stringify({ error: { message: 'The server is busy', type: 'requests', param: null, code: null } }));
        return;
      }
      const created = 1700000000;
      const model = body.model || 'unknown';
      const answer = answerFor(body, name);
      // As OpenAI reports a prompt-cache hit: 4 of the 7 input tokens.
      const usage = { prompt_tokens: 7, completion_tokens: 3, total_tokens: 10, prompt_tokens_details: { cached_tokens: 4 } };
      if (body.stream) {
        res.writeHead(200, { 'content-type': 'text/event-stream', 'x-ratelimit-remaining-requests': '99' });
        const event = (delta, finish) => `data: ${JSON.stringify({
          id: 'chatcmpl-standin', object: 'chat.completion.chunk', created, model,
          choices: [{ index: 0, delta, finish_reason: finish }], usage: null })}\n\n`;
        const lastUser = [...(body.messages || [])].reverse().find((m) => m.role === 'user');
        const text = typeof lastUser?.content === 'string' ? lastUser.content : '';
        const finishUsage = () => {
          if (body.stream_options?.include_usage) {
            res.write(`data: ${JSON.stringify({ id: 'chatcmpl-standin', object: 'chat.completion.chunk', created, model, choices: [], usage })}\n\n`);
          }
          res.end('data: [DONE]\n\n');
        };
        if (answer.tool_calls) {
          const [c] = answer.tool_calls;
          if (c.type === 'custom') {
            // As OpenAI streams a custom tool's call: its input in pieces.
            res.write(event({ role: 'assistant', content: null, tool_calls: [{ index: 0, id: c.id, type: 'custom', custom: { name: c.custom.name, input: '' } }] }, null));
            res.write(event({ tool_calls: [{ index: 0, custom: { input: c.custom.input } }] }, null));
          } else {
            res.write(event({ role: 'assistant', content: null, tool_calls: [{ index: 0, id: c.id, type: 'function', function: { name: c.function.name, arguments: '' } }] }, null));
            res.write(event({ tool_calls: [{ index: 0, function: { arguments: c.function.arguments } }] }, null));
          }
          res.write(event({}, 'tool_calls'));
          finishUsage();
          return;
        }
        if (answer.content !== `Hello from ${name}`) {
          res.write(event({ role: 'assistant', content: answer.content }, null));
          res.write(event({}, 'stop'));
          finishUsage();
          return;
        }
        if (text.includes('abort')) {
          // Cut once the first event has left for the gateway.
          res.write(event({ role: 'assistant', content: 'Hello' }, null), () => res.socket.destroy());
          return;
        }
        res.write(event({ role: 'assistant', content: 'Hello' }, null));
        res.write(event({ content: ` from ${name}` }, 'stop'));
        finishUsage();
        return;
      }
      const message = { role: 'assistant', content: answer.content ?? null, ...(answer.tool_calls ? { tool_calls: answer.tool_calls } : {}) };
      const finish = answer.tool_calls ? 'tool_calls' : 'stop';
      const out = JSON.stringify({ id: 'chatcmpl-standin', object: 'chat.completion', created, model,
        choices: [{ index: 0, message, finish_reason: finish }], usage });
      res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': `req-${requests.length}` });
      res.end(out);
    });
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      resolve({ server, requests, port: server.address().port, url: `http://127.0.0.1:${server.address().port}` });
    });
  });
}

// Run as a program: node standin.mjs --name NAME --port PORT
if (import.meta.url === `file://${process.argv[1]}`) {
  const arg = (n, d) => { const i = process.argv.indexOf(`--${n}`); return i >= 0 ? process.argv[i + 1] : d; };
  const s = await startStandin({ name: arg('name', 'standin'), port: Number(arg('port', 0)) });
  console.log(`${arg('name', 'standin')} stand-in on ${s.url}`);
}
