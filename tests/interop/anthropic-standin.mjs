// A stand-in for the Anthropic Messages API: POST /v1/messages (whole or
// streamed) and /v1/messages/count_tokens, with canned answers. Requests are
// checked the way the real API checks them (credentials, version header,
// max_tokens, roles, block types, tool results answering earlier calls) and
// refused with Anthropic's error shape. Loopback only.
//
// Behaviour, from the request:
// - a tool_result in the last user message -> text quoting it;
// - "read the file PATH" with a file reader offered (Read, read_file or
//   read) -> a tool_use of it;
// - otherwise -> "Hello from NAME".
import http from 'node:http';
import { fileReader, readRequest } from './standin.mjs';

const kBlocks = new Set(['text', 'image', 'document', 'tool_use', 'tool_result', 'thinking', 'redacted_thinking',
  'server_tool_use', 'web_search_tool_result']);

function refusal(req, body, counting) {
  if (!req.headers['x-api-key'] && !req.headers.authorization) return [401, 'authentication_error', 'x-api-key header is required'];
  if (!req.headers['anthropic-version']) return [400, 'invalid_request_error', 'anthropic-version: header is required'];
  if (typeof body.model !== 'string') return [400, 'invalid_request_error', 'model: Field required'];
  if (!counting && !Number.isInteger(body.max_tokens)) return [400, 'invalid_request_error', 'max_tokens: Field required'];
  if (!Array.isArray(body.messages) || body.messages.length === 0) return [400, 'invalid_request_error', 'messages: at least one message is required'];
  const calls = new Set();
  for (const [i, m] of body.messages.entries()) {
    if (m.role !== 'user' && m.role !== 'assistant' && m.role !== 'system') {
      return [400, 'invalid_request_error', `messages.${i}.role: Input should be 'user', 'assistant' or 'system'`];
    }
    const blocks = typeof m.content === 'string' ? [] : m.content;
    if (!Array.isArray(blocks)) return [400, 'invalid_request_error', `messages.${i}.content: Input should be a valid list`];
    for (const [j, b] of blocks.entries()) {
      if (!kBlocks.has(b.type)) return [400, 'invalid_request_error', `messages.${i}.content.${j}.type: unknown block type '${b.type}'`];
      if (b.type === 'tool_use') calls.add(b.id);
      if (b.type === 'tool_result' && !calls.has(b.tool_use_id)) {
        return [400, 'invalid_request_error', `messages.${i}.content.${j}: unexpected \`tool_use_id\` found in \`tool_result\` blocks`];
      }
    }
  }
  return null;
}

const textOfBlocks = (content) => typeof content === 'string' ? content
  : (content ?? []).filter((b) => b.type === 'text').map((b) => b.text).join('\n');

function answerFor(body, name) {
  // A system turn (Claude Code ends with its environment) instructs; the
  // turn answered is the last other one.
  const last = [...body.messages].reverse().find((m) => m.role !== 'system') ?? body.messages.at(-1);
  const result = Array.isArray(last.content) ? last.content.find((b) => b.type === 'tool_result') : null;
  if (result) return [{ type: 'text', text: `tool result received: ${textOfBlocks(result.content)}` }];
  const reader = fileReader((body.tools ?? []).map((t) => t.name));
  const file = reader && readRequest(textOfBlocks(last.content), ['Read']);
  if (file) return [{ type: 'tool_use', id: 'toolu_read', name: reader.name, input: reader.args(file) }];
  return [{ type: 'text', text: `Hello from ${name}` }];
}

export function startAnthropicStandin({ name = 'anthropic', port = 0 } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let body = {};
      try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { /* refused below */ }
      requests.push({ url: req.url, headers: req.headers, body });
      const counting = req.url === '/v1/messages/count_tokens';
      if (req.method !== 'POST' || (req.url !== '/v1/messages' && !counting)) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'Not found' } }));
        return;
      }
      const refused = refusal(req, body, counting);
      if (refused) {
        res.writeHead(refused[0], { 'content-type': 'application/json', 'request-id': 'req_refused' });
        res.end(JSON.stringify({ type: 'error', error: { type: refused[1], message: refused[2] } }));
        return;
      }
      if (counting) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ input_tokens: 13 }));
        return;
      }
      const content = answerFor(body, name);
      const stop = content[0].type === 'tool_use' ? 'tool_use' : 'end_turn';
      const id = `msg_standin_${requests.length}`;
      const usage = { input_tokens: 21, cache_read_input_tokens: 4, output_tokens: 6 };
      const head = { 'request-id': `req_${requests.length}`, 'anthropic-ratelimit-requests-remaining': '99' };
      if (!body.stream) {
        res.writeHead(200, { ...head, 'content-type': 'application/json' });
        res.end(JSON.stringify({ id, type: 'message', role: 'assistant', model: body.model, content, stop_reason: stop, stop_sequence: null, usage }));
        return;
      }
      res.writeHead(200, { ...head, 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
      event('message_start', { message: { id, type: 'message', role: 'assistant', model: body.model, content: [], stop_reason: null,
        stop_sequence: null, usage: { input_tokens: 21, cache_read_input_tokens: 4, output_tokens: 1 } } });
      content.forEach((block, index) => {
        if (block.type === 'text') {
          event('content_block_start', { index, content_block: { type: 'text', text: '' } });
          event('content_block_delta', { index, delta: { type: 'text_delta', text: block.text } });
        } else {
          event('content_block_start', { index, content_block: { ...block, input: {} } });
          event('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
        }
        event('content_block_stop', { index });
      });
      event('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 6 } });
      event('message_stop', {});
      res.end();
    });
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      resolve({ server, requests, url: `http://127.0.0.1:${server.address().port}` });
    });
  });
}
