// The settings page against the real program started without a model: a
// wrong path is refused, the model is picked in the home-folder browser and
// saved, the restart button brings the program back with it, and the chat
// page then streams an answer.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import * as harness from './harness.mjs';

let site;
let browser;

before(async () => {
  site = await harness.startZaru();
  browser = await harness.launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.stop();
});

async function state() {
  const r = await fetch(site.base + '/api/settings/state');
  return (await r.json()).data;
}

test('set a model on the settings page, restart, and chat with it', async () => {
  // The program's HOME is the harness's temporary folder: put the model there.
  const models = join(site.tmp, 'models');
  mkdirSync(models);
  const gguf = join(models, 'tiny-never.gguf');
  copyFileSync(join(harness.buildDir(), 'models', 'tiny-never.gguf'), gguf);

  const page = await browser.newPage();
  const faults = harness.watch(page);
  await page.goto(site.base + '/index.html', { waitUntil: 'load' });
  await page.click('a.navbar-item[href="/settings.html"]');
  await page.waitForSelector('#settings-page');
  assert.equal((await page.textContent('#cur-status')).trim().startsWith('未加载'), true);
  assert.equal(await page.textContent('#version'), 'v6.2.2');
  assert.match(await page.textContent('#link-a'), new RegExp(`^http://localhost:${site.port}$`));

  // A path that does not exist: the reason is shown and nothing is stored.
  await page.fill('#in-gguf', join(models, 'missing.gguf'));
  await page.click('#save-model');
  await page.waitForSelector('.notification.is-danger');
  assert.match(await page.textContent('.notification.is-danger'), /文件不存在/);
  assert.equal((await state()).model.GGUF, '');

  // Pick the model in the file browser, starting at the home folder.
  await page.fill('#in-gguf', '');
  await page.click('[data-browse="in-gguf"]');
  await page.waitForSelector('#browser-modal.is-active');
  await page.click('#browse-list a:text("📁 models")');
  await page.click('#browse-list a:has-text("📄 tiny-never.gguf")');
  assert.equal(await page.inputValue('#in-gguf'), gguf);
  assert.equal(await page.isVisible('#browser-modal'), false);
  await page.click('#save-model');
  await page.waitForSelector('.notification.is-success');
  assert.equal(await page.textContent('#cur-gguf'), gguf);
  assert.equal((await state()).model.GGUF, gguf);

  // Restart: the page reloads once the new process answers, with the model loaded.
  const boot = (await state()).BOOT;
  await page.click('#restart-btn');
  try {
    await page.waitForFunction((b) => document.getElementById('settings-page')?.dataset.boot !== b &&
      document.readyState === 'complete', boot, { timeout: 180000 });
  } catch (e) {
    const note = await page.textContent('#restart-note').catch(() => '?');
    throw new Error(`${e.message}\nrestart note: ${note}\nfaults: ${faults.join('\n')}\n` +
      `program output:\n${site.stdout().slice(-4000)}\n${site.stderr().slice(-4000)}`);
  }
  assert.equal((await page.textContent('#cur-status')).trim(), '已加载');
  assert.ok((await page.textContent('#mdesc')).length > 0, 'the model description is shown');
  assert.equal(await page.textContent('#cur-gguf'), gguf);

  // The chat page streams an answer from the model loaded at the restart.
  await page.goto(site.base + '/index.html', { waitUntil: 'load' });
  await page.fill('#chat-input', 'Hello, who are you?');
  await page.click('#chat-send');
  await page.waitForFunction(() => {
    const el = document.querySelector('.chat-answer .chat-text');
    return el && el.textContent.length >= 8;
  }, null, { timeout: 60000 });
  await harness.clickStop(page, '#global-stop-btn');
  await page.waitForFunction(() => !document.querySelector('#chat-send').classList.contains('is-loading'),
    null, { timeout: 60000 });

  // Expected: the refused save, the polls while the program was restarting,
  // and the restart request itself when its connection goes with the old
  // process image before the browser has read the answer.
  const unexpected = faults.filter((f) => !/status 400: .*\/api\/settings\/model$/.test(f) &&
    !/\/api\/settings\/(state|restart)/.test(f) &&
    !/Failed to load resource: (the server responded with a status of 400|net::ERR_)/.test(f));
  assert.deepEqual(unexpected, []);
  assert.equal(site.stdout().includes('========RESTART========='), true);
});
