// The chat page against the real program with a generated model that never
// ends its answer: the answer appears piece by piece, and stop ends it.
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

  await page.fill('#chat-input', 'Hello, who are you?');
  await page.click('#chat-send');
  await page.waitForSelector('.chat-user');
  assert.equal(await page.textContent('.chat-user'), '🧑: Hello, who are you?');

  // Sample the answer while it grows: several distinct, ever longer texts.
  const answer = page.locator('.chat-answer .chat-text');
  const seen = [];
  for (let i = 0; i < 300 && seen.length < 4; i++) {
    const text = await answer.textContent();
    if (text && text !== seen[seen.length - 1]) seen.push(text);
    await page.waitForTimeout(50);
  }
  assert.ok(seen.length >= 4, `answer did not grow piece by piece: ${JSON.stringify(seen)}`);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i].startsWith(seen[i - 1]), 'answer pieces are appended');
  assert.equal(await page.isVisible('#global-stop-btn'), true, 'stop button shown while streaming');

  await page.click('#global-stop-btn');
  // The stream ends: the send button leaves its loading state and the text stops changing.
  await page.waitForFunction(() => !document.querySelector('#chat-send').classList.contains('is-loading'),
    null, { timeout: 60000 });
  const final = await answer.textContent();
  await page.waitForTimeout(500);
  assert.equal(await answer.textContent(), final, 'no more pieces after stop');
  assert.equal(await page.isVisible('#global-stop-btn'), false);
  assert.ok(final.length > 0);
  assert.deepEqual(faults, []);
});
