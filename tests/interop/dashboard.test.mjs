// The dashboard in a real browser: Debian's Chromium, driven by
// playwright-core, against the built gateway in front of the stand-ins.
// Requests made through the gateway with the OpenAI client must show up in
// the page's live table with their route, the charts must be drawn, and the
// page must log no error. A screenshot after a mixed load (local, remote, a
// fallback, a stream) is kept in the artifacts folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import OpenAI from 'openai';
import { chromium } from 'playwright-core';
import { gatewayForTests, startGateway, unusedPort } from './gateway.mjs';

// One model has a price (USD per million tokens), so that spend and savings
// show only what the spend test asked of it.
const env = gatewayForTests(before, after, {
  prices: { 'gpt-priced': { input: 2000, cache_read: 500, output: 8000 } },
  limits: { requests_per_minute: 1, max_in_flight: 4, budget_usd: 1 },
});
const artifacts = process.env.CORVANTH_ARTIFACTS || path.resolve(import.meta.dirname, '../../build/artifacts');
const chromiumPath = process.env.CORVANTH_CHROMIUM || '/usr/bin/chromium';

let browser;
before(async () => {
  // Nothing leaves the machine: no background traffic, names other than
  // loopback do not resolve, and anything else goes to a proxy that refuses.
  const refusing = await unusedPort();
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps', '--disable-extensions',
      `--proxy-server=http://127.0.0.1:${refusing}`, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
});
after(async () => { await browser?.close(); });

const client = () => new OpenAI({ baseURL: env.base, apiKey: 'k-dev', maxRetries: 0 });
const ask = (content, extra = {}) => client().chat.completions.create({
  model: 'gpt-test', messages: [{ role: 'user', content }], ...extra,
});

async function openPage(colorScheme, base = env.base) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1100 }, colorScheme });
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
  await page.goto(base.replace(/\/v1$/, '/'));
  await page.waitForSelector('#live.on', { timeout: 10000 });
  return { page, problems };
}

// Waits until the chart's canvas has pixels in the series colour (bars and
// points are filled with it).
function waitForSeries(page, chart, cssVar) {
  return page.waitForFunction(([id, name]) => {
    const hex = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    const canvas = document.querySelector(`#${id} canvas`);
    if (!canvas) return false;
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i] === want[0] && data[i + 1] === want[1] && data[i + 2] === want[2]) return true;
    }
    return false;
  }, [chart, cssVar], { timeout: 10000, polling: 100 });
}

test('requests appear live with their route, the charts are drawn, and nothing errs', async () => {
  const { page, problems } = await openPage('dark');

  // A fast-local request appears in the live table, routed local.
  const local = await ask('list the files here');
  assert.equal(local.choices[0].message.content, 'Hello from local');
  const row = await page.waitForSelector('#requests tbody tr[data-route="local"]', { timeout: 10000 });
  assert.match(await row.innerText(), /local\s+local\s+local-model/);

  // The rest of a mixed load: remote, a fallback (the local budget is
  // exceeded), and a stream.
  assert.equal((await ask('tell me a story')).choices[0].message.content, 'Hello from remote');
  const long = `list the files here ${'x'.repeat(20000)}`;
  assert.equal((await ask(long)).choices[0].message.content, 'Hello from remote');
  let streamed = '';
  for await (const chunk of await ask('tell me a story', { stream: true })) streamed += chunk.choices[0]?.delta?.content ?? '';
  assert.equal(streamed, 'Hello from remote');

  // A refused body and a failed call: each row says why.
  const refused = await fetch(`${env.base}/chat/completions`, {
    method: 'POST', headers: { 'content-type': 'application/json', authorization: 'Bearer k-dev' },
    body: JSON.stringify({ model: 'gpt-test', messages: [{ role: 'critic', content: 'x' }] }),
  });
  assert.equal(refused.status, 422);
  await assert.rejects(ask('tell me a story', { model: 'down-model' }));

  await page.waitForFunction(() => document.querySelectorAll('#requests tbody tr').length >= 6, null, { timeout: 10000 });
  const routes = await page.$$eval('#requests tbody tr', (rows) => rows.map((r) => r.dataset.route));
  assert.deepEqual(routes, ['remote', 'none', 'remote', 'remote', 'remote', 'local']);
  const reasons = await page.$$eval('#requests tbody tr .reason', (r) => r.map((x) => x.textContent));
  assert.equal(reasons.length, 2, reasons.join(' | '));
  assert.match(reasons[0], /^Upstream error: Failed to call upstream: /);
  assert.match(reasons[1], /unknown variant `critic`/);
  const fallback = await page.$$eval('#requests tbody tr .badge.fallback', (b) => b.map((x) => x.textContent));
  assert.deepEqual(fallback, ['fallback: context overflow']);
  // It says what to raise.
  const hint = await page.$eval('#requests tbody tr .badge.fallback', (b) => b.title);
  assert.match(hint, /raise llm\.max_context/);

  // The charts are drawn: the routing chart has local, remote and fallback
  // bars, the model chart its token bars, the latency chart its points.
  await page.waitForFunction(() => document.querySelector('#k-requests').textContent === '6', null, { timeout: 10000 });
  for (const [chart, colour] of [['chart-routes', '--local'], ['chart-routes', '--remote'], ['chart-routes', '--fallback'],
    ['chart-models', '--remote'], ['chart-latency', '--local']]) {
    await waitForSeries(page, chart, colour);
  }
  // The cards add up: local, remote, refused or failed.
  assert.equal(await page.textContent('#k-local'), '1');
  assert.equal(await page.textContent('#k-remote'), '3');
  assert.equal(await page.textContent('#k-failed'), '2');
  assert.equal(await page.textContent('#k-failed-sub'), '1 refused · 1 failed');
  assert.equal(await page.textContent('#k-fallback'), '1');
  // One rule everywhere (where a request was answered): the routing chart's
  // bars and the status line say what the cards say.
  const bars = await page.evaluate(() => routingData().raw.slice(1).map((s) => s.reduce((a, v) => a + v, 0)));
  assert.deepEqual(bars, [1, 2, 1], 'fallback, remote (without fallbacks), local');
  const line = await (await fetch(env.base.replace(/\/v1$/, '/status/line'))).text();
  assert.match(line, /local 1 · remote 3 · fallback 1 ·/);
  // The request table fits the window without scrolling sideways.
  const overflow = await page.$eval('.table-wrap', (w) => w.scrollWidth - w.clientWidth);
  assert.ok(overflow <= 0, `the table is ${overflow}px too wide`);

  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'dashboard-dark.png'), fullPage: true });
  const light = await openPage('light');
  await light.page.waitForFunction(() => document.querySelectorAll('#requests tbody tr').length >= 6, null, { timeout: 10000 });
  await waitForSeries(light.page, 'chart-routes', '--fallback');
  await light.page.screenshot({ path: path.join(artifacts, 'dashboard-light.png'), fullPage: true });

  assert.deepEqual(problems, []);
  assert.deepEqual(light.problems, []);
  await page.close();
  await light.page.close();
});

test('the first paint says it is loading, not that everything is empty', async () => {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/metrics', async (route) => { await held; await route.continue(); });
  await page.goto(env.base.replace(/\/v1$/, '/'));
  await page.waitForSelector('#k-requests');
  assert.equal(await page.textContent('#k-requests'), '…');
  assert.equal(await page.textContent('#k-requests-sub'), 'loading');
  assert.equal(await page.$$eval('.kpi .value', (v) => v.filter((x) => x.textContent === '–').length), 0);
  release();
  await page.waitForFunction(() => document.querySelectorAll('.kpi .value.loading').length === 0, null, { timeout: 10000 });
  assert.match(await page.textContent('#k-requests'), /^\d+$/);
  await page.close();
});

test('at 1,400 px long model names fit: the table needs no sideways scroll, names stay apart, legends only name', async () => {
  const family = 'gemini-2.5-pro-preview-with-a-rather-long-name-';
  for (const model of [`${family}alpha`, `${family}omega`, `${family}alpha-${'x'.repeat(40)}`]) {
    const answer = await client().chat.completions.create({ model, messages: [{ role: 'user', content: 'tell me a story' }] });
    assert.equal(answer.choices[0].message.content, 'Hello from remote');
  }
  const { page, problems } = await openPage('dark');
  await page.waitForFunction((m) => [...document.querySelectorAll('#requests td.model')].some((td) => td.title.startsWith(m)),
    family, { timeout: 10000 });
  await page.waitForFunction(() => typeof charts !== 'undefined' && charts.models && modelNames.length >= 3, null, { timeout: 10000 });
  // Every column, the time ones at the right included, is in view.
  const overflow = await page.$eval('.table-wrap', (w) => w.scrollWidth - w.clientWidth);
  assert.ok(overflow <= 0, `the table is ${overflow}px too wide`);
  const cut = await page.$$eval('#requests thead th', (ths) => {
    const wrap = document.querySelector('.table-wrap').getBoundingClientRect();
    return ths.filter((th) => th.offsetParent !== null && th.getBoundingClientRect().right > wrap.right + 0.5).map((th) => th.textContent);
  });
  assert.deepEqual(cut, []);
  // The model chart's names are all different, and none is longer than its room.
  const labels = await page.evaluate(() => modelLabels(modelNames, charts.models.bbox.width / devicePixelRatio / modelNames.length));
  assert.equal(new Set(labels).size, labels.length, labels.join(' | '));
  // Legends name their series; none shows an empty "Time" or "Value" row.
  const legends = await page.$$eval('.u-legend', (ls) => ls.map((l) => l.textContent));
  for (const l of legends) assert.doesNotMatch(l, /Time|Value/, l);
  assert.deepEqual(problems, []);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'dashboard-long-names.png'), fullPage: true });
  await page.close();
});

test('spend and savings: the cards and a row per model and per profile, cache hits among the input', async () => {
  // The stand-ins answer 7 input tokens, 4 of them cache reads, and 3 output:
  // (3 x 2000 + 4 x 500 + 3 x 8000) / 1e6 = $0.032 at gpt-priced's price.
  const priced = (content) => client().chat.completions.create({ model: 'gpt-priced', messages: [{ role: 'user', content }] });
  assert.equal((await priced('tell me a story')).choices[0].message.content, 'Hello from remote');
  assert.equal((await priced('tell me another story')).choices[0].message.content, 'Hello from remote');
  // Answered locally: what gpt-priced would have charged is saved.
  assert.equal((await priced('list the files here')).choices[0].message.content, 'Hello from local');
  const { page, problems } = await openPage('light');
  await page.waitForFunction(() => document.querySelector('#k-saved').textContent === '$0.032', null, { timeout: 10000 });
  assert.equal(await page.textContent('#k-spend'), '$0.064');
  // Every other remote model here has no price: counted, never free.
  assert.match(await page.textContent('#k-spend-sub'), /^\d+ unpriced requests?$/);
  const row = (table, name) => page.$$eval(`#${table} tbody tr`, (trs, n) => trs.map((tr) => [...tr.children].map((td) => td.textContent))
    .find((cells) => cells[0] === n), name);
  assert.deepEqual(await row('spend-models', 'gpt-priced'), ['gpt-priced', '2', '14', '57%', '$0.064']);
  // The local model has no price: it costs nothing.
  assert.deepEqual((await row('spend-models', 'local-model')).slice(3), ['57%', '$0']);
  const gptTest = await row('spend-models', 'gpt-test');
  assert.match(gptTest[4], /^\d+ unpriced$/, gptTest.join(' | '));
  const dev = await row('spend-profiles', 'dev');
  assert.match(dev[4], /^\$0\.064 \+ \d+ unpriced$/, dev.join(' | '));
  assert.deepEqual(problems, []);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'dashboard-spend.png'), fullPage: true });
  await page.close();
});

test("a limited profile's row: each limit's use, and its budget spent this period", async () => {
  const limited = new OpenAI({ baseURL: env.base, apiKey: 'k-limited', maxRetries: 0 });
  const answer = await limited.chat.completions.create({ model: 'gpt-priced', messages: [{ role: 'user', content: 'tell me a story' }] });
  assert.equal(answer.choices[0].message.content, 'Hello from remote');
  const { page, problems } = await openPage('dark');
  const row = () => page.$$eval('#spend-profiles tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent))
    .find((cells) => cells[0] === 'limited'));
  await page.waitForFunction(() => [...document.querySelectorAll('#spend-profiles td')].some((td) => td.textContent === 'limited'),
    null, { timeout: 10000 });
  const cells = await row();
  assert.equal(cells[4], '$0.032');
  assert.equal(cells[5], 'req/min 1 of 1 · in flight 0 of 4');
  assert.equal(cells[6], '$0.032 of $1.00');
  // A profile without limits says so.
  const dev = await page.$$eval('#spend-profiles tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent))
    .find((c) => c[0] === 'dev'));
  assert.deepEqual(dev.slice(5), ['–', '–']);
  assert.deepEqual(problems, []);
  await page.close();
});

test('limits held in a Redis that cannot be reached: a banner says so, and a limited key is still served', async () => {
  const away = `redis://127.0.0.1:${await unusedPort()}`;
  const gw = await startGateway({ ...env, limits: { requests_per_minute: 10 }, state: { backend: 'redis', redis_url: away } });
  try {
    const limited = new OpenAI({ baseURL: gw.base, apiKey: 'k-limited', maxRetries: 0 });
    const answer = await limited.chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'tell me a story' }] });
    assert.equal(answer.choices[0].message.content, 'Hello from remote');
    const { page, problems } = await openPage('light', gw.base);
    await page.waitForSelector('#state-banner:not([hidden])', { timeout: 10000 });
    const text = await page.$eval('#state-banner', (b) => b.textContent);
    assert.match(text, /^Redis cannot be reached: limits are counted by this gateway alone until it answers\. [1-9]\d* requests so far\.$/);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    gw.process.kill('SIGKILL');
  }
});

test("a pooled upstream's keys and health: tried on each key, then on its fallback", async () => {
  const gw = await startGateway({ ...env, pooled: true });
  try {
    const answer = await new OpenAI({ baseURL: gw.base, apiKey: 'k-dev', maxRetries: 0 }).chat.completions.create({
      model: 'down-model', messages: [{ role: 'user', content: 'tell me a story' }],
    });
    assert.equal(answer.choices[0].message.content, 'Hello from remote');
    const log = await (await fetch(`${gw.base.replace(/\/v1$/, '')}/requests?limit=1`)).json();
    assert.deepEqual(log.requests[0].attempts.map((a) => [a.upstream, a.key, a.status]),
      [['down', 1, null], ['down', 2, null], ['remote', 1, 200]]);
    const { page, problems } = await openPage('light', gw.base);
    const health = () => page.$$eval('#upstreams tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent))
      .find((cells) => cells[0] === 'down')?.[4]);
    await page.waitForFunction(() => [...document.querySelectorAll('#upstreams td')].some((td) => td.textContent.startsWith('ready · 2 calls')),
      null, { timeout: 10000 });
    assert.equal(await health(), 'ready · 2 calls, 2 failed, 1 retried\nkey 1: ready · 1 calls\nkey 2: ready · 1 calls');
    const remote = await page.$$eval('#upstreams tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent))
      .find((cells) => cells[0] === 'remote')?.[4]);
    assert.match(remote, /^ready · 1 calls, 0 failed, 1 retried\nkey 1: ready · 1 calls$/);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    gw.process.kill('SIGKILL');
  }
});
