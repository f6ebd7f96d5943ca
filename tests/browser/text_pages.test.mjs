// Translation and text tools against the real program (a generated Hunyuan
// model that never ends), and the error path without a model.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import * as harness from './harness.mjs';

let browser;
before(async () => { browser = await harness.launchBrowser(); });
after(async () => { await browser?.close(); });

// Records, inside the page, every distinct value of `read` (a function
// source over the document) at a fine grain, until `count` were seen.
async function distinctValues(page, read, count) {
  await page.evaluate(([src]) => {
    const f = new Function('return (' + src + ')()');
    window.__seen = [];
    setInterval(() => {
      const t = f();
      if (t && t !== window.__seen[window.__seen.length - 1]) window.__seen.push(t);
    }, 5);
  }, [read]);
  return async () => {
    await page.waitForFunction((n) => window.__seen.length >= n, count, { timeout: 60000 });
    return page.evaluate(() => window.__seen.slice());
  };
}

test('without a model the chat shows the reason as an error notice', async () => {
  const site = await harness.startZaru();
  try {
    const page = await browser.newPage();
    const faults = harness.watch(page);
    await page.goto(site.base + '/index.html');
    await page.fill('#chat-input', 'hi');
    await page.press('#chat-input', 'Enter');
    const notice = page.locator('#notificationContainer .notification.is-danger');
    await notice.waitFor({ timeout: 30000 });
    assert.match(await notice.textContent(), /模型文件路径为空，请前往配置页面进行配置/);
    // The 500 reply itself is expected here.
    assert.deepEqual(faults.filter((f) => !f.includes('/api/ai/chat_stream') && !f.includes('500')), []);
  } finally {
    await site.stop();
  }
});

test('translation streams into its box, Cantonese only for Hunyuan, stop ends it; toolbar actions show their prefix', async () => {
  const site = await harness.startZaru({ model: 'hunyuan' });
  try {
    const page = await browser.newPage();
    const faults = harness.watch(page);
    await page.goto(site.base + '/fanyi.html');
    assert.equal(await page.locator('#fanyi-cantonese').count(), 1);
    await page.fill('#fanyi-src', '你好，世界');
    // the Markdown source grows piece by piece (its rendering may regroup)
    const watchOut = await distinctValues(page, "() => { const o = document.querySelector('#fanyi-out'); return o.dataset.source ?? o.textContent; }", 1);
    await page.click('[data-lang="English"]');
    const seen = await watchOut();
    assert.ok(seen[0].startsWith('▷'), JSON.stringify(seen));
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i].startsWith(seen[i - 1]));
    await harness.clickStop(page, '#fanyi-stop');
    await page.waitForFunction(() => !document.querySelector('[data-lang="English"]').disabled, null, { timeout: 60000 });

    await page.goto(site.base + '/text-enhancement-tool.html');
    await page.fill('#tet-src', 'Some text to polish.');
    const watchTet = await distinctValues(page, "() => document.querySelector('#tet-out').textContent", 1);
    await page.click('[data-action="ft-polish"]');
    const out = await watchTet();
    assert.ok(out[0].startsWith('▷ 正在润色...'), JSON.stringify(out));
    await harness.clickStop(page, '#global-stop-btn');
    await page.waitForFunction(() => !document.querySelector('[data-action="ft-polish"]').disabled, null, { timeout: 60000 });
    assert.deepEqual(faults, []);
  } finally {
    await site.stop();
  }
});
