// A stand-in for the Gemini API: POST /v1beta/models/{model}:generateContent,
// :streamGenerateContent (server-sent events with alt=sse, else one JSON
// array) and :countTokens, with canned answers. Requests are checked the way
// the real API checks them (the key, roles, part kinds, function responses
// answering earlier calls, declarations' names) and refused in Google's
// error shape. Loopback only.
//
// Behaviour, from the request:
// - a functionResponse in the last user turn -> text quoting its output;
// - "read the file PATH" with read_file declared -> a functionCall of it;
// - the model "gemini-busy" -> 429 RESOURCE_EXHAUSTED with a RetryInfo;
// - otherwise -> "Hello from NAME".
import http from 'node:http';
import { readRequest } from './standin.mjs';

const kParts = ['text', 'inlineData', 'fileData', 'functionCall', 'functionResponse', 'executableCode', 'codeExecutionResult'];

function error(code, status, message) {
  return [code, { error: { code, message, status } }];
}

function refusal(req, body) {
  if (!req.headers['x-goog-api-key'] && !new URL(req.url, 'http://x').searchParams.get('key')) {
    return error(403, 'PERMISSION_DENIED', 'Method doesn\'t allow unregistered callers. Please use API Key.');
  }
  if (!Array.isArray(body.contents)) return error(400, 'INVALID_ARGUMENT', '* GenerateContentRequest.contents: contents is not specified');
  const calls = [];
  for (const [i, c] of body.contents.entries()) {
    if (c.role !== undefined && c.role !== 'user' && c.role !== 'model') {
      return error(400, 'INVALID_ARGUMENT', `Please use a valid role: user, model. (contents[${i}].role)`);
    }
    if (!Array.isArray(c.parts) || c.parts.length === 0) {
      return error(400, 'INVALID_ARGUMENT', `* GenerateContentRequest.contents[${i}].parts: contents.parts must not be empty.`);
    }
    for (const [j, p] of c.parts.entries()) {
      const kinds = Object.keys(p).filter((k) => kParts.includes(k));
      if (kinds.length !== 1) return error(400, 'INVALID_ARGUMENT', `* GenerateContentRequest.contents[${i}].parts[${j}].data: required oneof field 'data' must have one initialized field`);
      if (p.functionCall) calls.push(p.functionCall.name);
      if (p.functionResponse && !calls.includes(p.functionResponse.name)) {
        return error(400, 'INVALID_ARGUMENT', `Please ensure that function response turn comes immediately after a function call turn. (contents[${i}].parts[${j}])`);
      }
    }
  }
  for (const [i, t] of (body.tools ?? []).entries()) {
    for (const [j, f] of (t.functionDeclarations ?? []).entries()) {
      if (!/^[a-zA-Z_][a-zA-Z0-9_.:-]{0,63}$/.test(f.name ?? '')) {
        return error(400, 'INVALID_ARGUMENT', `* GenerateContentRequest.tools[${i}].function_declarations[${j}].name: Invalid function name.`);
      }
    }
  }
  return null;
}

const textOfParts = (parts) => (parts ?? []).filter((p) => typeof p.text === 'string' && !p.thought).map((p) => p.text).join('\n');

function answerFor(body, name) {
  const last = body.contents[body.contents.length - 1] ?? { parts: [] };
  const response = (last.parts ?? []).find((p) => p.functionResponse);
  if (response) {
    const r = response.functionResponse.response ?? {};
    const said = typeof r.output === 'string' ? r.output : JSON.stringify(r);
    return [{ text: `tool result received: ${said}` }];
  }
  const names = (body.tools ?? []).flatMap((t) => (t.functionDeclarations ?? []).map((f) => f.name));
  const file = readRequest(textOfParts(last.parts), names.includes('read_file') ? ['Read'] : []);
  if (file) return [{ functionCall: { name: 'read_file', args: { file_path: file } } }];
  return [{ text: `Hello from ${name}` }];
}

export function startGeminiStandin({ name = 'gemini', port = 0 } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let body = {};
      try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { /* refused below */ }
      requests.push({ url: req.url, headers: req.headers, body });
      const url = new URL(req.url, 'http://x');
      const m = /^\/v1beta\/models\/([^/:]+):(generateContent|streamGenerateContent|countTokens)$/.exec(url.pathname);
      const send = ([code, json], head = {}) => {
        res.writeHead(code, { 'content-type': 'application/json', ...head });
        res.end(JSON.stringify(json));
      };
      if (req.method !== 'POST' || !m) {
        send(error(404, 'NOT_FOUND', `${url.pathname} is not found`));
        return;
      }
      const [, model, method] = m;
      const refused = refusal(req, method === 'countTokens' && body.generateContentRequest ? body.generateContentRequest : body);
      if (refused) {
        send(refused);
        return;
      }
      if (method === 'countTokens') {
        send([200, { totalTokens: 13 }]);
        return;
      }
      if (model === 'gemini-busy') {
        send([429, { error: { code: 429, message: 'Resource has been exhausted (e.g. check quota).', status: 'RESOURCE_EXHAUSTED',
          details: [{ '@type': 'type.googleapis.com/google.rpc.RetryInfo', retryDelay: '2s' }] } }]);
        return;
      }
      const parts = answerFor(body, name);
      const usageMetadata = { promptTokenCount: 21, candidatesTokenCount: 6, totalTokenCount: 27 };
      const whole = (ps, last) => ({
        candidates: [{ content: { parts: ps, role: 'model' }, ...(last ? { finishReason: 'STOP' } : {}), index: 0 }],
        ...(last ? { usageMetadata } : { usageMetadata: { promptTokenCount: 21, totalTokenCount: 21 } }),
        modelVersion: model, responseId: `resp_${requests.length}`,
      });
      if (method === 'generateContent') {
        send([200, whole(parts, true)]);
        return;
      }
      // A text answer comes in two pieces; a call whole, with the end.
      const pieces = parts[0].text
        ? [whole([{ text: parts[0].text.slice(0, 5) }], false), whole([{ text: parts[0].text.slice(5) }], true)]
        : [whole(parts, true)];
      if (url.searchParams.get('alt') === 'sse') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        for (const p of pieces) res.write(`data: ${JSON.stringify(p)}\r\n\r\n`);
      } else {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.write(`[${pieces.map((p) => JSON.stringify(p)).join(',\r\n')}]`);
      }
      res.end();
    });
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      resolve({ server, requests, url: `http://127.0.0.1:${server.address().port}` });
    });
  });
}
