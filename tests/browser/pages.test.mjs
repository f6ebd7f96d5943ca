// Every page of the catalogue in a real chromium against the real program:
// no console error and no failed request on load, the main interaction of
// the calendar and in-browser tool pages, and screenshots at desktop and
// phone sizes (tests/browser/out/, with the phone menu opened).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { mkdirSync } from 'node:fs';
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
