// The OpenAI-compatible API of the real program, used by the official openai
// client (a client nobody here wrote), plus plain requests for the error
// replies that a client library would never provoke.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import OpenAI from 'openai';

import * as harness from './harness.mjs';

let site; // never-ending model with the tiny projector
let bare; // no model stored
let client;
let modelId;

before(async () => {
  const models = join(harness.buildDir(), 'models');
  [site, bare] = await Promise.all([
    harness.startZaru({ model: 'never', mmproj: join(models, 'tiny-mmproj.gguf') }),
    harness.startZaru({}),
  ]);
  client = new OpenAI({ baseURL: `${site.base}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 120000 });
});

after(async () => {
  await site?.stop();
  await bare?.stop();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Greedy sampling with a fixed seed: the same request gives the same text.
const greedy = (extra = {}) => ({
  model: modelId ?? 'any',
  messages: [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'Say something.' }],
  temperature: 0,
  seed: 11,
  max_tokens: 30,
  ...extra,
});

// A 32 x 32 gradient PNG from ImageMagick.
function png() {
  const r = spawnSync('convert', ['-size', '32x32', 'gradient:red-blue', 'png:-'], { timeout: 30000 });
  assert.equal(r.status, 0, String(r.stderr));
  return r.stdout;
}

const cachedUploads = () => readdirSync(site.appDir).filter((n) => n.includes('zaru__cache__'));

// The "chat completion" records of the program's log.
function completionLog(s) {
  const file = join(s.appDir, 'zaru.log.log');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((r) => r.msg === 'chat completion');
}

async function waitFor(fn, what) {
  for (let i = 0; i < 600; i++) {
    const v = fn();
    if (v) return v;
    await sleep(100);
  }
  assert.fail(`timed out waiting for ${what}`);
}

let answer; // the non-streamed greedy text

test('the model list names the loaded model, and a plain answer runs to max_tokens', async () => {
  const list = await client.models.list();
  assert.equal(list.data.length, 1);
  modelId = list.data[0].id;
  assert.ok(list.data[0].description, 'the model has a description');

  const r = await client.chat.completions.create(greedy({ unknown_option: true }));
  assert.equal(r.object, 'chat.completion');
  assert.equal(r.model, modelId);
  assert.equal(r.choices[0].message.role, 'assistant');
  assert.equal(r.choices[0].finish_reason, 'length');
  answer = r.choices[0].message.content;
  assert.ok(answer.length >= 10, answer);
  assert.equal(r.usage.completion_tokens, 30);
  assert.ok(r.usage.prompt_tokens > 5);
  assert.equal(r.usage.total_tokens, r.usage.prompt_tokens + 30);
});

test('a streamed answer arrives in chunks with the same text, then usage and [DONE]', async () => {
  const stream = await client.chat.completions.create(greedy({ stream: true, stream_options: { include_usage: true } }));
  let text = '';
  let pieces = 0;
  let finish = null;
  let usage = null;
  for await (const chunk of stream) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    for (const c of chunk.choices) {
      if (c.delta.content) { text += c.delta.content; pieces++; }
      if (c.finish_reason) finish = c.finish_reason;
    }
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, answer);
  assert.ok(pieces > 5, `streamed in ${pieces} pieces`);
  assert.equal(finish, 'length');
  assert.equal(usage?.completion_tokens, 30);

  // the wire itself ends with the standard sentinel
  const raw = await fetch(`${site.base}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(greedy({ stream: true, max_tokens: 3 })),
  });
  assert.match(raw.headers.get('content-type'), /^text\/event-stream/);
  assert.match(await raw.text(), /data: \[DONE\]\n\n$/);
});

test('a stop sequence cuts the answer before it, streamed or not', async () => {
  const stop = answer.slice(Math.floor(answer.length / 2), Math.floor(answer.length / 2) + 3);
  const before = answer.slice(0, answer.indexOf(stop));
  const r = await client.chat.completions.create(greedy({ stop: [stop] }));
  assert.equal(r.choices[0].message.content, before);
  assert.equal(r.choices[0].finish_reason, 'stop');

  let text = '';
  for await (const chunk of await client.chat.completions.create(greedy({ stop, stream: true }))) {
    text += chunk.choices[0]?.delta?.content ?? '';
  }
  assert.equal(text, before);
});

test('an image part goes to the model through the projector and leaves no file behind', async () => {
  const url = `data:image/png;base64,${png().toString('base64')}`;
  const question = 'What is in the picture?';
  const plain = await client.chat.completions.create(greedy({ messages: [{ role: 'user', content: question }] }));
  const r = await client.chat.completions.create(greedy({
    messages: [{ role: 'user', content: [{ type: 'text', text: question }, { type: 'image_url', image_url: { url } }] }],
  }));
  assert.equal(r.choices[0].finish_reason, 'length');
  // the projector turns the image into 16 tokens of the prompt
  assert.ok(r.usage.prompt_tokens >= plain.usage.prompt_tokens + 16, `${r.usage.prompt_tokens}`);
  assert.deepEqual(cachedUploads(), []);
});

test('a client that hangs up stops its generation; parallel calls from one address each run to their end', async () => {
  const long = greedy({ max_tokens: 150000, stream: true });
  let seen = 0;
  for await (const chunk of await client.chat.completions.create(long)) {
    if (chunk.choices[0]?.delta?.content && ++seen === 3) break; // leaving the loop closes the connection
  }
  const hungUp = () => completionLog(site).filter((r) => r.outcome === 'cancelled' && r.client_gone);
  await waitFor(() => hungUp().length === 1, 'the hung-up stream to end');

  // without streaming too, though nothing of the answer has been sent yet
  const abort = new AbortController();
  const pending = client.chat.completions.create(greedy({ max_tokens: 150000 }), { signal: abort.signal });
  setTimeout(() => abort.abort(), 1500);
  await assert.rejects(pending, (e) => e instanceof OpenAI.APIUserAbortError);
  await waitFor(() => hungUp().length === 2, 'the hung-up plain request to end');

  // API clients send in parallel: more calls than workers, all from here,
  // streamed or not; none cancels another, each answers in full
  const calls = [
    { max_tokens: 60 }, { max_tokens: 60, stream: true }, { max_tokens: 30 },
    { max_tokens: 60 }, { max_tokens: 30, stream: true },
  ].map(async (extra) => {
    if (!extra.stream) return client.chat.completions.create(greedy(extra));
    let text = '';
    let finish = null;
    for await (const chunk of await client.chat.completions.create(greedy(extra))) {
      text += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
    return { choices: [{ message: { content: text }, finish_reason: finish }] };
  });
  for (const r of await Promise.all(calls)) {
    assert.equal(r.choices[0].finish_reason, 'length');
    assert.ok(r.choices[0].message.content.length > 0);
  }
  assert.equal(hungUp().length, 2, 'no call was cancelled');
});

test('a prompt longer than the context is refused at once with context_length_exceeded', async () => {
  const words = 'word '.repeat(60000);
  for (const stream of [false, true]) {
    await assert.rejects(
      client.chat.completions.create(greedy({ stream, messages: [{ role: 'user', content: words }] })),
      (e) => e instanceof OpenAI.BadRequestError && e.status === 400 && e.code === 'context_length_exceeded' &&
        e.param === 'messages' && /context holds \d+ tokens/.test(e.message),
    );
  }
  // the worker is free and its memory sound: the next answer is as before
  const r = await client.chat.completions.create(greedy());
  assert.equal(r.choices[0].message.content, answer);
});

test('a failure after a wait is still its own status, never a 200 without choices', async () => {
  // three long answers take the workers; the refused prompt waits behind them
  const busy = [1, 2, 3].map(() => client.chat.completions.create(greedy({ max_tokens: 300 })));
  await sleep(300);
  await assert.rejects(
    client.chat.completions.create(greedy({ messages: [{ role: 'user', content: 'word '.repeat(60000) }] })),
    (e) => e instanceof OpenAI.BadRequestError && e.code === 'context_length_exceeded',
  );
  for (const r of await Promise.all(busy)) assert.equal(r.choices[0].finish_reason, 'length');
});

test('n other than 1 and image data that is no image are refused with 400 naming the field', async () => {
  await assert.rejects(client.chat.completions.create(greedy({ n: 2 })),
    (e) => e instanceof OpenAI.BadRequestError && e.param === 'n');
  const junk = `data:image/png;base64,${Buffer.from('not an image at all').toString('base64')}`;
  await assert.rejects(client.chat.completions.create(greedy({
    messages: [{ role: 'user', content: [{ type: 'text', text: 'What?' }, { type: 'image_url', image_url: { url: junk } }] }],
  })), (e) => e instanceof OpenAI.BadRequestError && e.param === 'messages[0].content[1].image_url.url');
  assert.deepEqual(cachedUploads(), []);
});

test('bad requests get 400 with the standard error object', async () => {
  const post = (body) => fetch(`${site.base}/v1/chat/completions`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
  });
  for (const [body, param] of [
    ['{"model":"m"}', 'messages'],
    ['{"messages":{"role":"user"}}', 'messages'],
    ['{"messages":[{"role":"user","content":"x"}],"temperature":"warm"}', 'temperature'],
    ['{"messages":[{"role":"user","content":"x"}],"max_tokens":-5}', 'max_tokens'],
  ]) {
    const res = await post(body);
    assert.equal(res.status, 400, body);
    const { error } = await res.json();
    assert.equal(error.type, 'invalid_request_error');
    assert.equal(error.param, param);
    assert.ok(error.message.length > 0);
  }
  await assert.rejects(client.chat.completions.create({ model: 'm', messages: 'hello' }),
    (e) => e instanceof OpenAI.BadRequestError && e.status === 400 && /messages/.test(e.message));
});

test('without a model the reply is 503 naming the reason', async () => {
  const res = await fetch(`${bare.base}/v1/chat/completions`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(greedy()),
  });
  assert.equal(res.status, 503);
  assert.equal((await res.json()).error.message, '模型文件路径为空，请前往配置页面进行配置');
  const none = new OpenAI({ baseURL: `${bare.base}/v1`, apiKey: 'unused', maxRetries: 0 });
  await assert.rejects(none.chat.completions.create(greedy()), (e) => e instanceof OpenAI.APIError && e.status === 503);
  assert.deepEqual((await none.models.list()).data, []);
});
