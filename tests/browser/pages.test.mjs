// Every page of the catalogue in a real chromium against the real program:
// no console error and no failed request on load, the main interaction of
// the calendar and in-browser tool pages, and screenshots at desktop and
// phone sizes (tests/browser/out/, with the phone menu opened).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, startZaru, watch } from './harness.mjs';
import { drivers } from './tool_drivers.mjs';

const OUT = join(dirname(fileURLToPath(import.meta.url)), 'out');

const CATALOGUE = [
  '/', '/calendar.html', '/index.html', '/fanyi.html', '/text-enhancement-tool.html', '/image-ocr.html',
  '/image-ask.html', '/pdf-ask.html', '/t/image/converter.html', '/t/image/mask.html', '/t/json/viewer.html',
  '/t/pdf-to-image.html', '/t/pdf-extract-text.html', '/t/text-to-mp3.html', '/t/mp3-to-text.html', '/t/excel.html',
  '/t/temp-drop.html', '/t/chinese.html', '/mysterious/mix-439f99.html', '/mysterious/b62-439f99.html',
  '/mysterious/uuid.html', '/mysterious/zero.html', '/mysterious/mp4-439f99.html', '/mysterious/gif-439f99.html',
  '/mysterious/base64-439f99.html', '/mysterious/pic-439f99.html', '/mysterious/cover-439f99.html',
  '/mysterious/b64-439f99.html', '/mysterious/hex-439f99.html', '/mysterious/asc-439f99.html',
  '/mysterious/regex-439f99.html',
];

let site;
let browser;

before(async () => {
  site = await startZaru();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.stop();
});

async function watchedPage(context) {
  const page = await context.newPage();
  return { page, faults: watch(page) };
}

test('every catalogue page loads without errors', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const problems = [];
  for (const route of CATALOGUE) {
    const { page, faults } = await watchedPage(context);
    const res = await page.goto(site.base + route, { waitUntil: 'networkidle' });
    if (res.status() !== 200) problems.push(`${route}: status ${res.status()}`);
    if (!(await page.title()).startsWith('ZaruAI v')) problems.push(`${route}: title ${await page.title()}`);
    if (await page.locator('text=页面不存在').count()) problems.push(`${route}: shows the 404 page`);
    if (!(await page.locator('nav.navbar').count())) problems.push(`${route}: no navigation bar`);
    for (const f of faults) problems.push(`${route}: ${f}`);
    await page.close();
  }
  await context.close();
  assert.deepEqual(problems, []);
});

for (const [name, drive] of Object.entries(drivers)) {
  test(`page works: ${name}`, async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
    const { page, faults } = await watchedPage(context);
    try {
      await drive(page, site.base);
      assert.deepEqual(faults, []);
    } finally {
      await context.close();
    }
  });
}

test('mix page plays the sound and shows the picture of the file server setting', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'zaru-mix-'));
  execFileSync('convert', ['-size', '16x12', 'xc:blue', join(dir, 'rain.gif')]);
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=duration=2', join(dir, 'rain.mp3')]);
  const asked = [];
  const files = createServer((req, res) => {
    asked.push(req.url);
    const name = req.url.replace(/^\//, '');
    if (!['rain.gif', 'rain.mp3'].includes(name)) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': name.endsWith('gif') ? 'image/gif' : 'audio/mpeg' });
    res.end(readFileSync(join(dir, name)));
  });
  await new Promise((r) => files.listen(0, '127.0.0.1', r));
  const mixSite = await startZaru({ env: { APP_MIX_FILE_SERVER: `http://127.0.0.1:${files.address().port}/` } });
  const context = await browser.newContext();
  try {
    const { page, faults } = await watchedPage(context);
    await page.goto(`${mixSite.base}/mysterious/mix-439f99.html`, { waitUntil: 'networkidle' });
    await page.waitForFunction(() => document.querySelector('#mix-picture img')?.naturalWidth === 16);
    await page.click('#mix-play');
    await page.waitForFunction(() => document.querySelector('#mix-status').textContent === '播放中');
    await page.click('#mix-pause');
    assert.equal(await page.locator('#mix-status').innerText(), '已暂停');
    assert.ok(asked.includes('/rain.mp3') && asked.includes('/rain.gif'), asked.join(' '));
    assert.deepEqual(faults, []);
  } finally {
    await context.close();
    await mixSite.stop();
    files.close();
  }
});

test('screenshots at desktop and phone sizes', async () => {
  mkdirSync(OUT, { recursive: true });
  const problems = [];
  for (const [w, h, tag] of [[1280, 800, 'desktop'], [390, 844, 'phone']]) {
    const context = await browser.newContext({ viewport: { width: w, height: h } });
    for (const route of CATALOGUE) {
      const page = await context.newPage();
      await page.goto(site.base + route, { waitUntil: 'networkidle' });
      const name = route === '/' ? 'root' : route.replace(/^\//, '').replace(/[/.]/g, '_');
      await page.screenshot({ path: join(OUT, `${tag}-${name}.png`) });
      // The collapsed menu opens from the burger (pages without a
      // navigation bar are reported by the load test).
      if (tag === 'phone' && (await page.locator('.navbar-burger').count())) {
        if (await page.locator('.navbar-menu').isVisible()) problems.push(`${route}: menu not collapsed`);
        await page.locator('.navbar-burger').click();
        if (!(await page.locator('.navbar-menu').isVisible())) problems.push(`${route}: burger opens no menu`);
        await page.screenshot({ path: join(OUT, `${tag}-${name}-menu.png`) });
      }
      await page.close();
    }
    await context.close();
  }
  assert.deepEqual(problems, []);
});
