// The built gateway as a process against upstreams that are reached the hard
// ways: HTTPS with a private certificate authority, through a CONNECT proxy
// (one that tunnels, one that refuses), and a drain on SIGTERM/SIGINT while
// streams are open. Everything listens on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync, readFileSync, mkdirSync, symlinkSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import { endGateways, launchGateway, scratch } from './gateway.mjs';

const dir = scratch('corvanth-hardening-');
let configs = 0;

// Starts the gateway with `config` lines (server.bind is added) and resolves
// once it listens. `wrap` runs it through a shell command line instead.
function startGateway(lines, env = {}, wrap = null) {
  configs += 1;
  const config = path.join(dir, `gw-${configs}.yaml`);
  writeFileSync(config, ['server:', '  bind: "127.0.0.1:0"', ...lines, ''].join('\n'));
  return launchGateway(config, { env, wrap });
}

function chat(gw, model, stream) {
  return fetch(`${gw.url}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model, messages: [{ role: 'user', content: 'tell me a story' }], stream }),
  });
}

// --- HTTPS upstream with a private CA, and two CONNECT proxies ---

let ca, upstream, tunnel, refusing;
// The tunnelling proxy's own ends of the connections it opened, and the
// calls the upstream received on them.
const tunnelPorts = new Set();
let proxiedCalls = 0;

function makeCertificates() {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=corvanth test CA']);
  run(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
  writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'san.ext']);
  // An OpenSSL certificate folder: the CA under its subject hash.
  const hash = run(['x509', '-hash', '-noout', '-in', 'ca.pem']).toString().trim();
  mkdirSync(path.join(dir, 'certs'));
  symlinkSync(path.join(dir, 'ca.pem'), path.join(dir, 'certs', `${hash}.0`));
  return path.join(dir, 'ca.pem');
}

// Answers with the status the model names ("s429" -> 429), its rate-limit
// headers and a request id, whole or streamed.
function startHttpsUpstream() {
  let n = 0;
  const server = https.createServer({
    key: readFileSync(path.join(dir, 'server.key')),
    cert: readFileSync(path.join(dir, 'server.pem')),
  }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (tunnelPorts.has(req.socket.remotePort)) proxiedCalls += 1;
      const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      const status = Number(String(body.model).slice(1)) || 200;
      const headers = { 'x-ratelimit-remaining-requests': `${status}-left`, 'x-request-id': `rid-${body.model}` };
      n += 1;
      if (body.stream && status === 200) {
        res.writeHead(200, { ...headers, 'content-type': 'text/event-stream' });
        res.write('data: {"choices":[{"delta":{"content":"hi"}}]}\n\n');
        res.end('data: [DONE]\n\n');
        return;
      }
      res.writeHead(status, { ...headers, 'content-type': 'application/json' });
      res.end(JSON.stringify(status === 200 ? { id: 'x', usage: { prompt_tokens: 1, completion_tokens: 2 } }
        : { error: { message: `status ${status}` } }));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port })));
}

// A CONNECT proxy: tunnels to the named address, or refuses with 407.
function startProxy(refuse) {
  const server = net.createServer((socket) => {
    let head = Buffer.alloc(0);
    const onData = (d) => {
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.off('data', onData);
      const [method, target] = head.subarray(0, end).toString().split(' ');
      if (refuse || method !== 'CONNECT') {
        socket.end('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="x"\r\n' +
          'Content-Type: text/html\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      const [host, port] = target.split(':');
      const out = net.connect(Number(port), host, () => {
        const own = out.localPort;
        tunnelPorts.add(own);
        out.on('close', () => tunnelPorts.delete(own));
        socket.write('HTTP/1.1 200 Connection established\r\n\r\n');
        const rest = head.subarray(end + 4);
        if (rest.length) out.write(rest);
        socket.pipe(out).pipe(socket);
      });
      out.on('error', () => socket.destroy());
      socket.on('error', () => out.destroy());
    };
    socket.on('data', onData);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port })));
}

before(async () => {
  ca = makeCertificates();
  upstream = await startHttpsUpstream();
  tunnel = await startProxy(false);
  refusing = await startProxy(true);
});

after(() => {
  endGateways();
  upstream?.server.close();
  tunnel?.server.close();
  refusing?.server.close();
});

const httpsConfig = () => [`  upstream_url: "https://127.0.0.1:${upstream.port}/v1"`];

async function answer(gw, model, stream) {
  const r = await chat(gw, model, stream);
  const body = await r.text();
  return {
    status: r.status,
    type: r.headers.get('content-type'),
    rate: r.headers.get('x-ratelimit-remaining-requests'),
    id: r.headers.get('x-corvanth-request-id'),
    body,
  };
}

test('statuses and headers are the upstream\'s own, directly and through a CONNECT proxy', async () => {
  const direct = await startGateway(httpsConfig(), { SSL_CERT_FILE: ca });
  const proxied = await startGateway(httpsConfig(), { SSL_CERT_FILE: ca, HTTPS_PROXY: `http://127.0.0.1:${tunnel.port}` });
  for (const status of [200, 401, 429, 500]) {
    for (const stream of [false, true]) {
      const want = await answer(direct, `s${status}`, stream);
      assert.equal(want.status, status, `direct s${status} stream=${stream}: ${want.body}`);
      assert.equal(want.rate, `${status}-left`);
      if (!stream) assert.equal(want.id, `rid-s${status}`);
      const before = proxiedCalls;
      const got = await answer(proxied, `s${status}`, stream);
      assert.deepEqual(got, want, `through the proxy, s${status} stream=${stream}`);
      assert.equal(proxiedCalls, before + 1, 'the proxy carried the call');
    }
  }
});

test('a proxy that refuses the tunnel is an upstream connect failure', async () => {
  const gw = await startGateway(httpsConfig(), { SSL_CERT_FILE: ca, HTTPS_PROXY: `http://127.0.0.1:${refusing.port}` });
  for (const stream of [false, true]) {
    const r = await answer(gw, 's200', stream);
    assert.equal(r.status, 502, r.body);
    assert.equal(r.type, 'application/json');
    assert.match(r.body, /^\{"error":\{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: /);
  }
});

test('a private CA is trusted from CURL_CA_BUNDLE, SSL_CERT_FILE or SSL_CERT_DIR, and never without it', async () => {
  for (const env of [{ CURL_CA_BUNDLE: ca }, { SSL_CERT_FILE: ca }, { SSL_CERT_DIR: path.join(dir, 'certs') }]) {
    const gw = await startGateway(httpsConfig(), env);
    const r = await answer(gw, 's200', false);
    assert.equal(r.status, 200, `${JSON.stringify(env)}: ${r.body}`);
  }
  // Verification stays on: the system's authorities do not know this one.
  const gw = await startGateway(httpsConfig(), {});
  const r = await answer(gw, 's200', false);
  assert.equal(r.status, 502);
  assert.match(r.body, /UPSTREAM_ERROR/);
});

// --- Shutdown ---

// An upstream that streams `chunks` events, one every 50 ms.
function startPacedUpstream(chunks) {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      let i = 0;
      const timer = setInterval(() => {
        if (res.destroyed) return clearInterval(timer);
        if (i === chunks) {
          clearInterval(timer);
          res.end('data: [DONE]\n\n');
          return;
        }
        res.write(`data: {"n":${i}}\n\n`);
        i += 1;
      }, 50);
      res.on('close', () => clearInterval(timer));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })));
}

// Opens a stream and waits for its first event; `rest` ends with the stream.
async function openStream(gw) {
  const r = await chat(gw, 'm', true);
  const reader = r.body.getReader();
  let text = new TextDecoder().decode((await reader.read()).value);
  const rest = (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return { text, complete: true };
        text += new TextDecoder().decode(value);
      }
    } catch {
      return { text, complete: false };
    }
  })();
  return { rest };
}

const events = (n) => Array.from({ length: n }, (_, i) => `data: {"n":${i}}\n\n`).join('') + 'data: [DONE]\n\n';

test('SIGTERM drains: open streams finish whole, then the gateway exits 0', async () => {
  const paced = await startPacedUpstream(20);
  try {
    const gw = await startGateway([`  upstream_url: "${paced.url}/v1"`]);
    const streams = [await openStream(gw), await openStream(gw)];
    gw.child.kill('SIGTERM');
    for (const s of streams) assert.deepEqual(await s.rest, { text: events(20), complete: true });
    assert.deepEqual(await gw.exited, { code: 0, signal: null });
    assert.match(gw.out, /Shutdown requested: no new connections; 2 open requests may finish within 10s/);
    assert.match(gw.out, /Shutdown complete: every open request finished/);
  } finally {
    paced.server.close();
  }
});

test('past the grace period, or on a second signal, the rest is ended', async () => {
  const paced = await startPacedUpstream(100000);
  try {
    const short = await startGateway([`  upstream_url: "${paced.url}/v1"`, '  shutdown_grace_secs: 1']);
    const s1 = await openStream(short);
    short.child.kill('SIGTERM');
    assert.deepEqual(await short.exited, { code: 0, signal: null });
    assert.equal((await s1.rest).complete, false);
    assert.match(short.out, /Shutdown: grace period over, ending 1 open requests/);

    const long = await startGateway([`  upstream_url: "${paced.url}/v1"`, '  shutdown_grace_secs: 3600']);
    const s2 = await openStream(long);
    long.child.kill('SIGTERM');
    long.child.kill('SIGINT');
    assert.deepEqual(await long.exited, { code: 0, signal: null });
    assert.equal((await s2.rest).complete, false);
    assert.match(long.out, /Shutdown: second signal, ending 1 open requests at once/);
  } finally {
    paced.server.closeAllConnections();
    paced.server.close();
  }
});

test('an open request-log feed (a dashboard left open) ends at SIGTERM instead of holding the drain', async () => {
  const gw = await startGateway(['  shutdown_grace_secs: 3600']);
  const feed = await fetch(`${gw.url}/requests/stream`);
  assert.equal(feed.headers.get('content-type'), 'text/event-stream');
  const read = feed.text();
  gw.child.kill('SIGTERM');
  assert.equal(await read, '');
  assert.deepEqual(await gw.exited, { code: 0, signal: null });
  assert.match(gw.out, /Shutdown complete: every open request finished/);
});

test('a feed whose reader reads nothing (no HTTP/2 window) does not hold the drain either', async () => {
  const gw = await startGateway(['  shutdown_grace_secs: 3600']);
  // An h2c client that opens no flow-control window: nothing of the feed
  // can reach it once records come.
  const session = http2.connect(gw.url, { settings: { initialWindowSize: 0 } });
  session.on('error', () => {});
  const feed = session.request({ ':path': '/requests/stream?after=0' });
  feed.on('error', () => {});
  const head = await new Promise((resolve) => feed.on('response', resolve));
  assert.equal(head[':status'], 200);
  for (let i = 0; i < 20; i++) {
    const r = await fetch(`${gw.url}/v1/chat/completions`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{' });
    assert.equal(r.status, 400);
  }
  gw.child.kill('SIGTERM');
  assert.deepEqual(await gw.exited, { code: 0, signal: null });
  assert.match(gw.out, /Shutdown complete: every open request finished/);
  session.destroy();
});

test('SIGINT drains even when the gateway was started with SIGINT ignored', async () => {
  const gw = await startGateway([], {}, 'trap "" INT;');
  gw.child.kill('SIGINT');
  assert.deepEqual(await gw.exited, { code: 0, signal: null });
  assert.match(gw.out, /Shutdown complete: every open request finished/);
});

// --- Connection floods ---

test('a flood of silent connections is capped below the descriptor limit, and /health answers again', async () => {
  // 200 descriptors: at most (200 - 64) / 2 = 68 client connections.
  const gw = await startGateway([], {}, 'ulimit -n 200;');
  const sockets = [];
  let closedByServer = 0;
  const allClosed = new Promise((resolve) => {
    for (let i = 0; i < 100; i++) {
      const s = net.connect(gw.port, '127.0.0.1');
      s.on('error', () => {});
      s.on('close', () => {
        closedByServer += 1;
        if (closedByServer === 100) resolve();
      });
      sockets.push(s);
    }
  });
  // The connections past the cap are closed at once, the others when they
  // have sent no request for 10 s; none stays.
  await allClosed;
  assert.match(gw.out, /Connection limit reached \(68 open\): closing new connections/);
  const health = await fetch(`${gw.url}/health`);
  assert.equal(health.status, 200);
  gw.child.kill('SIGTERM');
  assert.equal((await gw.exited).code, 0);
});
