// Gemini clients through the gateway: the Gemini SDK (plain, streamed, a
// function-call loop, countTokens, a 429) and Gemini CLI headless (`gemini
// -p`, a round trip through its read_file tool). Each runs in two modes:
// translated ("gemini-test": the gateway speaks chat completions to a chat
// stand-in) and passthrough ("gemini-pass": a Gemini stand-in gets the
// client's requests unchanged). Fast-local routing is off here, as for the
// other agents. Nothing leaves the machine: Gemini CLI gets a temporary HOME,
// telemetry off, and proxies that refuse.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { GoogleGenAI, ApiError } from '@google/genai';
import { startGeminiStandin } from './gemini-standin.mjs';
import { gemini, requestsSince } from './agents.mjs';
import { gatewayForTests, scratch } from './gateway.mjs';

const env = gatewayForTests(before, after, {
  gemini: () => startGeminiStandin({ name: 'gemini' }),
  noFastLocal: true,
});
const root = () => env.base.slice(0, -'/v1'.length);
const client = () => new GoogleGenAI({ apiKey: 'k-gemini', httpOptions: { baseUrl: root(), retryOptions: { attempts: 1 } } });

const modes = [
  { mode: 'translated', model: 'gemini-test', hello: 'Hello from remote', upstream: () => env.remote },
  { mode: 'passthrough', model: 'gemini-pass', hello: 'Hello from gemini', upstream: () => env.gemini },
];

const listDir = {
  name: 'list_dir',
  description: 'List a directory',
  parameters: { type: 'OBJECT', properties: { path: { type: 'STRING' } }, required: ['path'] },
};

for (const { mode, model, hello, upstream } of modes) {
  test(`the Gemini SDK, plain and streamed (${mode})`, async () => {
    const from = upstream().requests.length;
    const plain = await client().models.generateContent({
      model, contents: 'tell me a story', config: { systemInstruction: 'Be brief.', maxOutputTokens: 100 },
    });
    assert.equal(plain.text, hello);
    assert.equal(plain.candidates[0].finishReason, 'STOP');
    assert.ok(plain.usageMetadata.promptTokenCount > 0);

    let text = '';
    let last;
    for await (const chunk of await client().models.generateContentStream({ model, contents: 'tell me a story' })) {
      text += chunk.text ?? '';
      last = chunk;
    }
    assert.equal(text, hello);
    assert.equal(last.candidates[0].finishReason, 'STOP');
    assert.ok(last.usageMetadata.candidatesTokenCount > 0);
    assert.equal(upstream().requests.length, from + 2);
  });

  test(`the Gemini SDK's function-call loop and countTokens (${mode})`, async () => {
    // The chat stand-in calls the first tool it is offered; the Gemini
    // stand-in is asked to read a file.
    const ask = mode === 'translated' ? 'what is in this folder' : 'please read the file /tmp/x.txt';
    const declaration = mode === 'translated' ? listDir : { ...listDir, name: 'read_file' };
    const config = { tools: [{ functionDeclarations: [declaration] }] };
    const contents = [{ role: 'user', parts: [{ text: ask }] }];
    const first = await client().models.generateContent({ model, contents, config });
    const [call] = first.functionCalls;
    assert.equal(call.name, declaration.name);
    assert.equal(typeof call.args, 'object');
    contents.push(first.candidates[0].content);
    contents.push({ role: 'user', parts: [{ functionResponse: { id: call.id, name: call.name, response: { output: 'a.txt b.txt' } } }] });
    const second = await client().models.generateContent({ model, contents, config });
    assert.equal(second.text, 'tool result received: a.txt b.txt');

    const counted = await client().models.countTokens({ model, contents: 'count these words' });
    assert.ok(counted.totalTokens > 0);
    if (mode === 'passthrough') assert.equal(counted.totalTokens, 13);
  });

  test(`Gemini CLI reads a file of the test with its own tool (${mode})`, async () => {
    const work = scratch('corvanth-gemini-work-');
    const file = path.join(work, 'notes.txt');
    writeFileSync(file, 'the secret word is pelican\n');
    const before = (await (await fetch(`${root()}/requests`)).json()).requests[0]?.id ?? 0;
    const events = await gemini(root(), `read the file ${file}`, model, work);
    const use = events.find((e) => e.type === 'tool_use');
    assert.equal(use?.tool_name, 'read_file');
    assert.equal(use.parameters.file_path, file);
    const said = events.filter((e) => e.type === 'message' && e.role === 'assistant').map((e) => e.content).join('');
    assert.match(said, /tool result received: the secret word is pelican/);
    assert.equal(events.at(-1).status, 'success');
    // Every turn the client sent went through as Gemini's, and was counted.
    const turns = (await requestsSince(env.base, before)).filter((r) => r.model === model);
    assert.ok(turns.length >= 2, JSON.stringify(turns));
    for (const r of turns) {
      assert.equal(r.dialect, 'gemini');
      assert.equal(r.status, 200);
      assert.equal(r.ending, 'complete');
      assert.ok(r.input_tokens > 0 && r.output_tokens > 0, JSON.stringify(r));
    }
  });
}

test('a busy local server reaches the Gemini SDK with when to come back', async () => {
  await assert.rejects(client().models.generateContent({ model: 'local-model', contents: 'are you busy?' }), (e) => {
    assert.ok(e instanceof ApiError);
    assert.equal(e.status, 429);
    assert.match(e.message, /RESOURCE_EXHAUSTED/);
    assert.match(e.message, /"retryDelay":"3s"/);
    return true;
  });
});

test('a 429 reaches the Gemini SDK as Google says it', async () => {
  await assert.rejects(client().models.generateContent({ model: 'gemini-busy', contents: 'hi' }), (e) => {
    assert.ok(e instanceof ApiError);
    assert.equal(e.status, 429);
    assert.match(e.message, /RESOURCE_EXHAUSTED/);
    return true;
  });
});
