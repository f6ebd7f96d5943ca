// The file-drop page and the htmx Chinese page in a real chromium against
// the real program: upload two files with the progress bar, see them listed,
// delete one after the confirmation; the conversion 300 ms after typing;
// converter pages showing their result or the envelope's error; text to
// MP3 and audio to text through their pages.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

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

const OUT = join(dirname(fileURLToPath(import.meta.url)), 'out');

const dropFiles = () => readdirSync(site.appDir).filter((n) => n.includes('__vtf__')).sort();

test('drop page uploads two files in one request and lists them', async () => {
  const page = await browser.newPage();
  const faults = harness.watch(page);
  const uploads = [];
  page.on('request', (r) => r.url().endsWith('/api/tool/air_upload') && uploads.push(r));
  await page.goto(site.base + '/t/temp-drop.html', { waitUntil: 'load' });
  await page.waitForSelector('#drop-empty:not(.zaru-hidden)');
  assert.match(await page.textContent('body'), /15 分钟/);

  const big = Buffer.alloc(3 << 20, 7);
  await page.setInputFiles('#drop-input', [
    { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('alpha') },
    { name: 'b.bin', mimeType: 'application/octet-stream', buffer: big },
  ]);
  await page.waitForFunction(() => document.querySelectorAll('#drop-files tr').length === 2, null, { timeout: 30000 });
  assert.equal(uploads.length, 1, 'both files go in one request');
  assert.equal(await page.getAttribute('#drop-progress', 'value'), '100');
  assert.match(await page.textContent('#drop-progress-text'), /2 个文件/);

  const rows = await page.$$eval('#drop-files tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.match(rows[0][0], /^a__vtf__\d+\.txt$/);
  assert.equal(rows[0][1], '5 B');
  assert.match(rows[1][0], /^b__vtf__\d+\.bin$/);
  assert.equal(rows[1][1], '3.0 MB');
  assert.match(rows[0][2], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  assert.deepEqual(dropFiles(), [rows[0][0], rows[1][0]]);
  assert.equal(readFileSync(join(site.appDir, rows[0][0]), 'utf8'), 'alpha');
  const link = await page.$('#drop-files tr a');
  assert.equal(await link.getAttribute('href'), '/cache/' + rows[0][0]);
  assert.equal(await page.getAttribute('#drop-all', 'href'), '/api/tool/air_download');

  // Deleting asks first; a dismissed question keeps the file.
  page.once('dialog', (d) => d.dismiss());
  await page.click('#drop-files tr:first-child button');
  await page.waitForTimeout(300);
  assert.equal(dropFiles().length, 2);
  page.once('dialog', (d) => d.accept());
  await page.click('#drop-files tr:first-child button');
  await page.waitForFunction(() => document.querySelectorAll('#drop-files tr').length === 1, null, { timeout: 10000 });
  assert.deepEqual(dropFiles(), [rows[1][0]]);
  assert.deepEqual(faults, []);
  await page.close();
});

test('chinese page converts after typing stops and escapes markup', async () => {
  const page = await browser.newPage();
  const faults = harness.watch(page);
  await page.goto(site.base + '/t/chinese.html', { waitUntil: 'load' });
  await page.fill('#cn-text', '汉字<b>头发</b>');
  await page.waitForFunction(() => document.querySelector('#result').value === '漢字<b>頭髮</b>', null, { timeout: 10000 });
  await page.selectOption('#cn-mode', 't2s');
  await page.waitForFunction(() => document.querySelector('#result').value === '汉字<b>头发</b>', null, { timeout: 10000 });
  assert.equal(await page.$$eval('#result b', (bs) => bs.length), 0, 'markup stays text');
  assert.deepEqual(faults, []);
  await page.close();
});

test('converter pages show the result or the error', async () => {
  const page = await browser.newPage();
  const faults = harness.watch(page);
  await page.goto(site.base + '/mysterious/b62-439f99.html', { waitUntil: 'load' });
  await page.fill('#b62-in', 'hi');
  await page.click('#b62-enc');
  await page.waitForFunction(() => document.querySelector('#b62-out').value === 'gXh');
  await page.fill('#b62-in', 'a-b');
  await page.click('#b62-dec');
  await page.waitForSelector('#notificationContainer .is-danger');
  assert.match(await page.textContent('#notificationContainer'), /invalid character: -/);

  const clip = join(site.tmp, 'clip.mp4');
  const r = spawnSync('/usr/bin/ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10',
    '-t', '1', '-pix_fmt', 'yuv420p', '-y', clip]);
  assert.equal(r.status, 0, String(r.stderr));
  await page.goto(site.base + '/mysterious/gif-439f99.html', { waitUntil: 'load' });
  await page.setInputFiles('#gif-file', clip);
  await page.check('input[name="gif-target"][value="x2"]');
  // The upload's bar under the button, and each value it takes.
  await page.evaluate(() => {
    window.__bar = [];
    new MutationObserver(() => {
      const b = document.querySelector('.my-upload-progress');
      if (b) window.__bar.push(b.getAttribute('value'));
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  await page.click('#gif-go');
  await page.waitForFunction(() => {
    const img = document.querySelector('#gif-result img');
    return img && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 60000 });
  assert.equal(await page.$eval('#gif-result img', (i) => i.naturalWidth), 480);
  const bar = await page.evaluate(() => window.__bar);
  assert.equal(bar[bar.length - 1], '100', JSON.stringify(bar));
  assert.equal(await page.locator('.my-upload-progress').count(), 0, 'the bar goes when the reply is in');

  // A file ffmpeg cannot read: the error names the file, shows its first
  // line, folds the reason under it (in our words: nothing of ffmpeg's own
  // report reaches the page), and stays past the old 3 s.
  await page.setInputFiles('#gif-file', { name: 'broken.mp4', mimeType: 'video/mp4', buffer: Buffer.alloc(4096, 1) });
  await page.click('#gif-go');
  const notice = page.locator('#notificationContainer .is-danger').last();
  await notice.waitFor({ timeout: 60000 });
  assert.match(await notice.locator('.zaru-notice-first').textContent(), /^broken\.mp4：/);
  assert.equal(await notice.locator('details').getAttribute('open'), null, 'the report is folded');
  assert.match(await notice.locator('details pre').textContent(), /not a media file ffmpeg can read/);
  assert.doesNotMatch(await notice.textContent(), /ffmpeg version|\/tmp\/|\/cache\//);
  await page.waitForTimeout(3500);
  assert.equal(await notice.isVisible(), true);
  // The envelope's 500 for the failed decode above is the only error status.
  assert.deepEqual(faults.filter((f) => !f.startsWith('console: Failed to load resource')),
    [`status 500: ${site.base}/api/my/b62`, `status 500: ${site.base}/api/my/mov2gif`]);
  await page.close();
});

test('text-to-mp3 counts characters and links the MP3; mp3-to-text reports a missing model', async () => {
  const page = await browser.newPage();
  const faults = harness.watch(page);
  await page.goto(site.base + '/t/text-to-mp3.html', { waitUntil: 'load' });
  assert.equal(await page.getAttribute('#tts-text', 'maxlength'), '5000');
  await page.fill('#tts-text', '你好，世界');
  assert.equal(await page.textContent('#tts-count'), '5');
  await page.click('#tts-go');
  await page.waitForSelector('#tts-result:not(.zaru-hidden)', { timeout: 60000 });
  const href = await page.getAttribute('#tts-link', 'href');
  assert.match(href, /^\/cache\/[0-9a-f-]{36}\.mp3$/);
  // Read to its end: a body left in flight is cut by the next navigation.
  const mp3 = await page.evaluate(async (u) => {
    const r = await fetch(u);
    await r.arrayBuffer();
    return r.status;
  }, href);
  assert.equal(mp3, 200);
  assert.deepEqual(readdirSync(site.appDir).filter((n) => n.endsWith('.wav')), [], 'no speech file left');

  await page.goto(site.base + '/t/mp3-to-text.html', { waitUntil: 'load' });
  const tone = join(site.tmp, 'tone.mp3');
  const made = spawnSync('/usr/bin/ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440', '-t', '2',
    '-y', tone]);
  assert.equal(made.status, 0, String(made.stderr));
  await page.setInputFiles('#stt-file', tone);
  await page.click('#stt-go');
  await page.waitForSelector('#notificationContainer .is-danger', { timeout: 30000 });
  assert.match(await page.textContent('#notificationContainer'), /未检测到模型/);
  assert.deepEqual(readdirSync(site.appDir).filter((n) => n.endsWith('.mp3') && n !== href.slice(7)), [],
    'the upload is removed');
  assert.deepEqual(faults.filter((f) => !f.includes('mp3_to_text') && !f.startsWith('console: Failed to load')), []);
  await page.close();
});

test('on a 390 px phone the drop page keeps its buttons on screen; the menus open from the keyboard', async () => {
  const form = new FormData();
  form.append('file', new Blob(['x'.repeat(2000)]), 'a-rather-long-file-name-from-a-phone-camera-IMG_20260101_123456789.jpg');
  const up = await fetch(site.base + '/api/tool/air_upload', { method: 'POST', body: form });
  assert.equal(up.status, 200);

  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await phone.newPage();
  const faults = harness.watch(page);
  await page.goto(site.base + '/t/temp-drop.html', { waitUntil: 'networkidle' });
  await page.waitForSelector('#drop-files tr');
  const outside = await page.$$eval('#drop-files a, #drop-files button, #drop-refresh, #drop-all', (els) =>
    els.map((e) => [e.textContent, e.getBoundingClientRect()]).filter(([, r]) => r.left < 0 || r.right > 390)
      .map(([t, r]) => `${t}: ${r.left}..${r.right}`));
  assert.deepEqual(outside, []);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390, 'no sideways scrolling');
  mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: join(OUT, 'phone-drop-with-file.png'), fullPage: true });
  assert.deepEqual(faults, []);
  await phone.close();

  const desk = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await desk.goto(site.base + '/t/temp-drop.html', { waitUntil: 'load' });
  const menu = desk.locator('.navbar-item.has-dropdown', { hasText: '图片' });
  await menu.locator('.navbar-link').focus();
  assert.equal(await menu.locator('.navbar-dropdown').isVisible(), true);
  await desk.keyboard.press('Enter');
  assert.equal(await menu.locator('.navbar-dropdown').isVisible(), true);
  assert.equal(await desk.evaluate(() => document.activeElement.textContent), '格式转换');
  await desk.keyboard.press('Escape');
  assert.equal(await menu.locator('.navbar-dropdown').isVisible(), false);
  await desk.close();
});
