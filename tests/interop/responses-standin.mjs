// A stand-in for the OpenAI Responses API: POST /v1/responses, whole or as
// the typed event stream, with canned answers. Requests are checked the way
// the real API checks them (credentials, input item and content part types,
// tool types, function_call_output answering an earlier call) and refused
// with OpenAI's error shape. Loopback only.
//
// Behaviour, from the request:
// - a function_call_output as the last input item -> text quoting it;
// - "run the command `CMD`" with a shell tool offered -> a call of it;
// - other function tools offered -> a call of the first one;
// - otherwise -> "Hello from NAME".
import http from 'node:http';
import { runRequest } from './standin.mjs';

const kParts = {
  user: ['input_text', 'input_image', 'input_file'],
  system: ['input_text'],
  developer: ['input_text'],
  assistant: ['output_text', 'refusal'],
};
const kTools = new Set(['function', 'custom', 'namespace', 'web_search', 'web_search_preview', 'file_search',
  'local_shell', 'image_generation', 'code_interpreter', 'mcp', 'computer_use_preview']);

const invalid = (message, param = null) => [400, { message, type: 'invalid_request_error', param, code: null }];

function refusal(req, body) {
  if (!/^Bearer \S+/.test(req.headers.authorization ?? '')) {
    return [401, { message: "You didn't provide an API key.", type: 'invalid_request_error', param: null, code: null }];
  }
  if (typeof body.model !== 'string') return invalid("Missing required parameter: 'model'.", 'model');
  if (typeof body.input !== 'string' && !Array.isArray(body.input)) return invalid("Missing required parameter: 'input'.", 'input');
  const calls = new Set();
  for (const [i, item] of (Array.isArray(body.input) ? body.input : []).entries()) {
    const type = item.type ?? 'message';
    if (type === 'message') {
      const parts = kParts[item.role];
      if (!parts) return invalid(`Invalid value: '${item.role}'.`, `input[${i}].role`);
      if (typeof item.content !== 'string') {
        if (!Array.isArray(item.content)) return invalid('Invalid type.', `input[${i}].content`);
        for (const [j, p] of item.content.entries()) {
          if (!parts.includes(p.type)) return invalid(`Invalid value: '${p.type}'.`, `input[${i}].content[${j}].type`);
        }
      }
    } else if (type === 'function_call' || type === 'custom_tool_call') {
      if (typeof item.call_id !== 'string' || typeof item.name !== 'string') return invalid('Missing call_id or name.', `input[${i}]`);
      calls.add(item.call_id);
    } else if (type === 'function_call_output' || type === 'custom_tool_call_output') {
      if (!calls.has(item.call_id) && !body.previous_response_id) {
        return invalid(`No tool call found for function call output with call_id ${item.call_id}.`, `input[${i}]`);
      }
    } else if (type !== 'reasoning') {
      return invalid(`Invalid value: '${type}'.`, `input[${i}].type`);
    }
  }
  for (const [i, t] of (body.tools ?? []).entries()) {
    if (!kTools.has(t.type)) return invalid(`Invalid value: '${t.type}'.`, `tools[${i}].type`);
    if ((t.type === 'function' || t.type === 'custom') && !/^[a-zA-Z0-9_-]{1,64}$/.test(t.name ?? '')) {
      return invalid('Invalid tool name.', `tools[${i}].name`);
    }
  }
  return null;
}

const textOfParts = (content) => typeof content === 'string' ? content
  : (content ?? []).filter((p) => p.type === 'input_text' || p.type === 'output_text').map((p) => p.text).join('\n');

function answerFor(body, name) {
  const input = typeof body.input === 'string' ? [{ type: 'message', role: 'user', content: body.input }] : body.input;
  const last = input[input.length - 1] ?? {};
  if (last.type === 'function_call_output') {
    const output = typeof last.output === 'string' ? last.output : textOfParts(last.output);
    return { text: `tool result received: ${output}` };
  }
  const functions = (body.tools ?? []).filter((t) => t.type === 'function').map((t) => t.name);
  const lastUser = [...input].reverse().find((m) => (m.type ?? 'message') === 'message' && m.role === 'user');
  const run = runRequest(textOfParts(lastUser?.content), functions);
  if (run) return { call: { call_id: 'call_run', ...run } };
  if (functions.length > 0) return { call: { call_id: 'call_1', name: functions[0], arguments: '{"path":"."}' } };
  return { text: `Hello from ${name}` };
}

export function startResponsesStandin({ name = 'responses', port = 0 } = {}) {
  const requests = [];
  let n = 0;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let body = {};
      try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { /* refused below */ }
      requests.push({ url: req.url, headers: req.headers, body });
      if (req.url !== '/v1/responses' || req.method !== 'POST') {
        res.writeHead(404).end();
        return;
      }
      const refused = refusal(req, body);
      if (refused) {
        res.writeHead(refused[0], { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: refused[1] }));
        return;
      }
      const id = `resp_${name}_${++n}`;
      const answer = answerFor(body, name);
      const item = answer.call
        ? { id: `fc_${n}`, type: 'function_call', status: 'completed', ...answer.call }
        : { id: `msg_${n}`, type: 'message', status: 'completed', role: 'assistant',
          content: [{ type: 'output_text', text: answer.text, annotations: [] }] };
      const usage = { input_tokens: 12, input_tokens_details: { cached_tokens: 8 }, output_tokens: 5,
        output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 17 };
      const response = (status, output, u) => ({ id, object: 'response', created_at: 1700000000, status, error: null,
        incomplete_details: null, model: body.model, output, parallel_tool_calls: true, tool_choice: 'auto', tools: [],
        usage: u, metadata: {} });
      if (!body.stream) {
        res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': `req-${n}`, 'x-ratelimit-remaining-requests': '98' });
        res.end(JSON.stringify(response('completed', [item], usage)));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'x-ratelimit-remaining-requests': '98' });
      let seq = 0;
      const send = (type, fields) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: seq++, ...fields })}\n\n`);
      send('response.created', { response: response('in_progress', [], null) });
      send('response.in_progress', { response: response('in_progress', [], null) });
      if (answer.call) {
        send('response.output_item.added', { output_index: 0, item: { ...item, status: 'in_progress', arguments: '' } });
        send('response.function_call_arguments.delta', { item_id: item.id, output_index: 0, delta: item.arguments });
        send('response.function_call_arguments.done', { item_id: item.id, output_index: 0, arguments: item.arguments });
      } else {
        const at = { item_id: item.id, output_index: 0, content_index: 0 };
        send('response.output_item.added', { output_index: 0, item: { ...item, status: 'in_progress', content: [] } });
        send('response.content_part.added', { ...at, part: { type: 'output_text', text: '', annotations: [] } });
        const cut = answer.text.indexOf(' ');
        for (const delta of cut > 0 ? [answer.text.slice(0, cut), answer.text.slice(cut)] : [answer.text]) {
          send('response.output_text.delta', { ...at, delta, logprobs: [] });
        }
        send('response.output_text.done', { ...at, text: answer.text, logprobs: [] });
        send('response.content_part.done', { ...at, part: item.content[0] });
      }
      send('response.output_item.done', { output_index: 0, item });
      send('response.completed', { response: response('completed', [item], usage) });
      res.end();
    });
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      resolve({ server, requests, port: server.address().port, url: `http://127.0.0.1:${server.address().port}` });
    });
  });
}
