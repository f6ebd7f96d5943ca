// The chat page against the real program with a generated model that never
// ends its answer: the answer appears piece by piece while the stream runs,
// and stop ends it, marks it stopped and gives the question back.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import * as harness from './harness.mjs';

let site;
let browser;

before(async () => {
  site = await harness.startZaru({ model: 'never' });
  browser = await harness.launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.stop();
});

test('a question streams its answer piece by piece until stopped', async () => {
  const page = await browser.newPage();
  const faults = harness.watch(page);
  await page.goto(site.base + '/index.html', { waitUntil: 'load' });
  assert.match(await page.title(), /^ZaruAI v/);

  // Record every distinct answer text in the page itself, at a fine grain:
  // a test model may fall silent after a while (bytes that never form a character).
  await page.evaluate(() => {
    window.__seen = [];
    setInterval(() => {
      const el = document.querySelector('.chat-answer .chat-text');
      const t = el ? el.textContent : '';
      if (t && t !== window.__seen[window.__seen.length - 1]) window.__seen.push(t);
    }, 5);
  });
  await page.fill('#chat-input', 'Hello, who are you?');
  await page.click('#chat-send');
  await page.waitForSelector('.chat-user');
  assert.equal(await page.textContent('.chat-user'), '🧑: Hello, who are you?');

  // Pieces that arrive together are drawn together, and a random model may
  // fall silent early, so one drawn answer is what can be waited for.
  await page.waitForFunction(() => window.__seen.length >= 1, null, { timeout: 60000 });
  // (The answer is drawn as Markdown, so a later drawing need not extend an
  // earlier one: "*a" becomes "a" once its closing star arrives.)
  assert.ok(await page.locator('#chat-send.is-loading').count(), 'still answering while the pieces came in');
  assert.equal(await page.isVisible('#global-stop-btn'), true, 'stop button shown while streaming');
  const answer = page.locator('.chat-answer .chat-text');

  await harness.clickStop(page, '#global-stop-btn');
  // The stream ends: the send button leaves its loading state and the text stops changing.
  await page.waitForFunction(() => !document.querySelector('#chat-send').classList.contains('is-loading'),
    null, { timeout: 60000 });
  const final = await answer.textContent();
  await page.waitForTimeout(500);
  assert.equal(await answer.textContent(), final, 'no more pieces after stop');
  assert.equal(await page.isVisible('#global-stop-btn'), false);
  assert.ok(final.length > 0);
  assert.match(await page.textContent('.chat-answer .chat-mark'), /已停止/);
  assert.equal(await page.inputValue('#chat-input'), 'Hello, who are you?');

  // A stopped answer is no history.
  const sent = [];
  page.on('request', (r) => r.url().endsWith('/api/ai/chat_stream') && sent.push(r.postDataJSON()));
  await page.evaluate(() => { window.__seen = []; });
  await page.click('#chat-send');
  await page.waitForFunction(() => window.__seen.length >= 1, null, { timeout: 60000 });
  await harness.clickStop(page, '#chat-stop');
  await page.waitForFunction(() => !document.querySelector('#chat-send').classList.contains('is-loading'),
    null, { timeout: 60000 });
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].more, []);
  assert.equal(await page.locator('.chat-answer').count(), 1, 'the stopped turn gave way to the new one');
  assert.deepEqual(faults, []);
});
