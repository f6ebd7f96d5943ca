// The chat's conversations in the real program's page: finished turns go
// back as history and survive a reload, an empty or failed turn sends
// nothing and keeps the question, stored Markdown is drawn safely, and
// screenshots of a rendered answer go to tests/browser/out/.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import * as harness from './harness.mjs';

const OUT = join(dirname(fileURLToPath(import.meta.url)), 'out');

let site;
let browser;

before(async () => {
  site = await harness.startZaru({ model: 'end' });
  browser = await harness.launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.stop();
});

// Sends `q` and waits for the send button to leave its loading state (the
// click handler sets it before it returns).
async function ask(page, q) {
  await page.fill('#chat-input', q);
  await page.click('#chat-send');
  await page.waitForFunction(() => !document.querySelector('#chat-send').classList.contains('is-loading'), null,
    { timeout: 120000 });
}

// The generated models end at once (an empty answer) or never, so finished
// answers come from a canned stream in the reply's own format; the page,
// its storage and the empty and failed turns are the real ones.
function cannedStream(route, state) {
  const body = route.request().postDataJSON();
  if (state.drop) {
    state.drop = false;
    return route.abort('connectionreset');
  }
  const pieces = ['**Answer** ', 'to ', body.message];
  return route.fulfill({
    status: 200,
    headers: { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' },
    body: pieces.map((p) => JSON.stringify({ content: p }) + '\n').join(''),
  });
}

test('finished turns are the history, a failed turn sends nothing, the conversation survives a reload', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const faults = harness.watch(page);
  const sent = [];
  page.on('request', (r) => r.url().endsWith('/api/ai/chat_stream') && sent.push(r.postDataJSON()));
  await page.goto(site.base + '/index.html', { waitUntil: 'load' });

  // The real model's empty answer is no turn: marked, and the question comes back.
  await ask(page, 'Empty answer');
  assert.match(await page.textContent('.chat-answer.is-failed .chat-mark'), /没有得到回答/);
  assert.equal(await page.inputValue('#chat-input'), 'Empty answer');

  const state = { drop: false };
  await page.route('**/api/ai/chat_stream', (route) => cannedStream(route, state));
  await ask(page, 'First question');
  assert.equal(await page.locator('.chat-answer').count(), 1, 'the failed turn gave way');
  assert.match(await page.textContent('.chat-answer .zaru-stats'), /^3 tokens · ([\d.]+|—) tokens\/s · 28 字$/);
  assert.equal(await page.textContent('.chat-answer .chat-text strong'), 'Answer');
  assert.equal(await page.inputValue('#chat-input'), '');

  // The network drops the next request: the answer is marked, the question comes back.
  state.drop = true;
  await ask(page, 'Second question');
  assert.match(await page.textContent('.chat-answer.is-failed .chat-mark'), /回答失败/);
  assert.equal(await page.inputValue('#chat-input'), 'Second question');
  const notice = page.locator('#notificationContainer .notification.is-danger');
  assert.equal(await notice.count(), 1);

  await ask(page, 'Second question');
  assert.equal(await page.locator('.chat-answer.is-failed').count(), 0);
  assert.equal(sent.length, 4);
  assert.deepEqual(sent[0].more, []);
  assert.deepEqual(sent[1].more, [], 'the empty answer was not sent as history');
  for (const body of sent.slice(2)) {
    assert.deepEqual(body.more, [{ role: 'user', content: 'First question' },
      { role: 'assistant', content: '**Answer** to First question' }]);
  }
  // The error stays until dismissed.
  assert.equal(await notice.count(), 1);
  await notice.locator('.delete').click();
  assert.equal(await notice.count(), 0);

  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelectorAll('#chat-log .chat-answer').length === 2);
  assert.deepEqual(await page.$$eval('#chat-log .chat-user .chat-text', (els) => els.map((e) => e.textContent)),
    ['First question', 'Second question']);
  assert.equal(await page.textContent('#chat-list option:checked'), 'First question');
  assert.equal((await page.textContent('.chat-answer .chat-text')).trim(), 'Answer to First question');

  // A third question after the reload carries both turns.
  await ask(page, 'Third question');
  assert.equal(sent[4].more.length, 4);
  assert.equal(sent[4].more[3].content, '**Answer** to Second question');

  // Regenerate replaces the last answer with history up to it; edit resends
  // an earlier question in place of everything after it.
  await page.click('.chat-regenerate');
  await page.waitForFunction(() => !document.querySelector('#chat-send').classList.contains('is-loading'), null,
    { timeout: 120000 });
  assert.equal(sent[5].message, 'Third question');
  assert.equal(sent[5].more.length, 4);
  assert.equal(await page.locator('#chat-log .chat-answer').count(), 3);
  await page.locator('.chat-edit').first().click();
  assert.equal(await page.inputValue('#chat-input'), 'First question');
  await page.fill('#chat-input', 'First question, edited');
  await page.click('#chat-send');
  await page.waitForFunction(() => document.querySelectorAll('#chat-log .chat-answer .zaru-stats').length === 1,
    null, { timeout: 120000 });
  assert.equal(sent[6].message, 'First question, edited');
  assert.deepEqual(sent[6].more, []);

  // New, rename and delete.
  await page.click('#chat-new');
  assert.equal(await page.locator('#chat-log > *').count(), 0);
  await ask(page, 'Another topic');
  assert.deepEqual(sent[7].more, []);
  page.once('dialog', (d) => d.accept('Renamed chat'));
  await page.click('#chat-rename');
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelectorAll('#chat-list option').length === 2);
  assert.deepEqual(await page.$$eval('#chat-list option', (os) => os.map((o) => o.textContent)),
    ['Renamed chat', 'First question, edited']);
  page.once('dialog', (d) => d.accept());
  await page.click('#chat-delete');
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelectorAll('#chat-list option').length === 1);
  assert.equal(await page.textContent('#chat-list option:checked'), 'First question, edited');
  assert.deepEqual(faults.filter((f) => !f.includes('chat_stream') && !f.includes('ERR_CONNECTION_RESET')), []);
  await context.close();
});

const MARKDOWN = [
  '## Steps', '', '1. **Bold** step with `code`', '2. A [link](http://127.0.0.1/x)', '',
  '| a | b |', '|---|---|', '| 1 | 2 |', '',
  '```js', 'const x = 1; // sum', 'console.log(x);', '```', '',
  '<script>window.__pwned = 1</script>', '<img src=x onerror="window.__pwned = 2">',
].join('\n');

test('a stored Markdown answer is drawn with code and copy buttons, raw HTML as text, light or dark; screenshots', async () => {
  mkdirSync(OUT, { recursive: true });
  const sizes = [[1280, 800, 'desktop', 'light'], [390, 844, 'phone', 'light'], [390, 844, 'phone-dark', 'dark']];
  for (const [w, h, tag, colorScheme] of sizes) {
    const context = await browser.newContext({ viewport: { width: w, height: h }, colorScheme });
    const page = await context.newPage();
    const faults = harness.watch(page);
    await page.goto(site.base + '/index.html', { waitUntil: 'load' });
    // Store a conversation the way the page does, then open it.
    await page.evaluate((answer) => new Promise((resolve, reject) => {
      const req = indexedDB.open('zaru-chat', 1);
      req.onupgradeneeded = () => req.result.createObjectStore('conversations', { keyPath: 'id' });
      req.onsuccess = () => {
        const tx = req.result.transaction('conversations', 'readwrite');
        tx.objectStore('conversations').put({ id: 'md', page: '/api/ai/chat_stream', title: 'How to sum',
          renamed: false, created: 1, updated: Date.now(), turns: [{ q: 'How to sum?', a: answer, stats: '9 tokens · 30.0 tokens/s · 120 字' }] });
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
      };
      req.onerror = () => reject(req.error);
    }), MARKDOWN);
    await page.reload({ waitUntil: 'load' });
    const body = page.locator('.chat-answer .chat-text');
    await body.locator('h2').waitFor();
    assert.equal(await body.locator('h2').textContent(), 'Steps');
    assert.equal(await body.locator('ol li').count(), 2);
    assert.equal(await body.locator('strong').textContent(), 'Bold');
    assert.equal(await body.locator('table td').count(), 2);
    assert.equal(await body.locator('a').getAttribute('rel'), 'noopener noreferrer');
    assert.ok(await body.locator('pre code.hljs span').count() > 0, 'code is highlighted');
    assert.equal(await body.locator('pre .zaru-code-copy').count(), 1);
    assert.equal(await page.locator('.chat-answer .chat-copy').count(), 1);
    assert.equal(await body.locator('script, img').count(), 0);
    const text = await body.textContent();
    assert.ok(text.includes('<script>window.__pwned = 1</script>') && text.includes('onerror='), text);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const scroll = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(scroll <= w, `no sideways scrolling: ${scroll} > ${w}`);
    // The page follows the system's colour scheme.
    const background = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    const dark = background.match(/\d+/g).slice(0, 3).every((c) => Number(c) < 80);
    assert.equal(dark, colorScheme === 'dark', background);
    await page.screenshot({ path: join(OUT, `${tag}-chat-markdown.png`), fullPage: true });
    assert.deepEqual(faults, []);
    await context.close();
  }
});
