// A paced upstream: chat completions whose events come one at a time.
//   node paced-mock.mjs --port P [--chunks 20] [--delay-ms 50] [--first-ms 0]
// A request with "stream": true gets N chunk events, one every delay-ms (the
// first after first-ms), a usage event and [DONE]; any other gets the whole
// completion after the same time. Headers x-mock-chunks, x-mock-delay-ms and
// x-mock-first-ms override per request. GET /health answers ok. Loopback only.
import http from 'node:http';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const port = Number(arg('port', 18070));
const chunks = Number(arg('chunks', 20));
const delayMs = Number(arg('delay-ms', 50));
const firstMs = Number(arg('first-ms', 0));
const created = 1765000000;
const model = 'gpt-4o-mini-paced';
const usage = (n) => ({ prompt_tokens: 245, completion_tokens: n, total_tokens: 245 + n });
let served = 0;

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/health') {
    res.end('ok\n');
    return;
  }
  if (req.method !== 'POST' || !/\/chat\/completions(\?|$)/.test(req.url)) {
    res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":{"message":"paced mock: unknown path"}}');
    return;
  }
  const parts = [];
  req.on('data', (b) => parts.push(b));
  req.on('end', () => {
    const stream = /"stream"\s*:\s*true/.test(Buffer.concat(parts).toString('latin1'));
    const n = Number(req.headers['x-mock-chunks'] ?? chunks);
    const delay = Number(req.headers['x-mock-delay-ms'] ?? delayMs);
    const first = Number(req.headers['x-mock-first-ms'] ?? firstMs);
    const id = `chatcmpl-paced-${++served}`;
    const head = { 'x-request-id': id, 'x-ratelimit-remaining-requests': '9999' };
    if (!stream) {
      setTimeout(() => {
        const text = JSON.stringify({ id, object: 'chat.completion', created, model, usage: usage(n),
          choices: [{ index: 0, message: { role: 'assistant', content: 'tok '.repeat(n).trim() }, finish_reason: 'stop' }] });
        res.writeHead(200, { ...head, 'content-type': 'application/json' }).end(text);
      }, first + n * delay);
      return;
    }
    res.writeHead(200, { ...head, 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.flushHeaders();
    const event = (delta, finish) => `data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created, model,
      choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
    let i = 0;
    let timer = null;
    const tick = () => {
      if (res.destroyed) return;
      if (i < n) {
        res.write(event(i === 0 ? { role: 'assistant', content: 'tok' } : { content: ' tok' }, i === n - 1 ? 'stop' : null));
        ++i;
        timer = setTimeout(tick, delay);
        return;
      }
      res.end(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created, model, choices: [], usage: usage(n) })}\n\ndata: [DONE]\n\n`);
    };
    res.on('close', () => clearTimeout(timer));
    timer = setTimeout(tick, first);
  });
});
server.keepAliveTimeout = 75000;
server.headersTimeout = 80000;
server.listen(port, '127.0.0.1', () => console.log(`paced mock on 127.0.0.1:${port}: ${chunks} chunks, ${delayMs} ms apart`));
