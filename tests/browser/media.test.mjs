// The image and PDF tool pages against the real program: uploads show their
// progress, streamed text arrives, conversions end in a working download link
// and refusals show the envelope's message.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

import * as harness from './harness.mjs';

let site;
let browser;

before(async () => {
  const models = join(harness.buildDir(), 'models');
  site = await harness.startZaru({ model: 'end', mmproj: join(models, 'tiny-mmproj.gguf') });
  browser = await harness.launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.stop();
});

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

// An RGB gradient, large enough that the upload takes a few progress events.
function png(w, h) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = (x * 7) & 255;
      raw[o + 1] = (y * 5) & 255;
      raw[o + 2] = ((x ^ y) * 3) & 255;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 0 })), chunk('IEND', Buffer.alloc(0))]);
}

// A one-page A4 PDF with a line of Helvetica text.
function pdf(text) {
  const content = `BT /F1 24 Tf 72 700 Td (${text}) Tj ET`;
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let out = '%PDF-1.4\n';
  const offsets = objs.map((o, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const GIF = Buffer.from('R0lGODlhAQABAIAAAP8AAAAAACH5BAAAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');

// Records every value the page's upload progress bar takes.
async function recordProgress(page) {
  await page.evaluate(() => {
    window.__progress = [];
    const bar = document.getElementById('upload-progress');
    new MutationObserver(() => window.__progress.push(Number(bar.value))).observe(bar, { attributes: true });
    const desc = Object.getOwnPropertyDescriptor(HTMLProgressElement.prototype, 'value');
    Object.defineProperty(bar, 'value', {
      get() { return desc.get.call(this); },
      set(v) { desc.set.call(this, v); window.__progress.push(Number(v)); },
    });
  });
}

// Keeps the status line's text at the moment #output first changes: "处理中…"
// means the first piece was drawn while the stream still ran.
async function firstPieceStatus(page) {
  await page.evaluate(() => {
    const status = document.getElementById('status');
    new MutationObserver((_, obs) => {
      window.__firstWhile = status.textContent;
      obs.disconnect();
    }).observe(document.getElementById('output'), { childList: true, subtree: true, characterData: true });
  });
}

test('text recognition: the upload shows its progress and the text streams in under the upload name', async () => {
  const page = await browser.newPage();
  const faults = harness.watch(page);
  await page.goto(site.base + '/image-ocr.html', { waitUntil: 'load' });
  assert.match(await page.title(), /^ZaruAI v/);
  await recordProgress(page);
  await firstPieceStatus(page);
  await page.setInputFiles('#file-input', [
    { name: 'photo.png', mimeType: 'image/png', buffer: png(600, 400) },
    { name: 'scan.png', mimeType: 'image/png', buffer: png(40, 30) },
  ]);
  await page.click('#submit-btn');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('完成'), null,
    { timeout: 120000 });
  const out = await page.textContent('#output');
  assert.ok(out.indexOf('**photo.png**') >= 0 && out.indexOf('**scan.png**') > out.indexOf('**photo.png**'), out);
  assert.equal(await page.evaluate(() => window.__firstWhile), '处理中…', 'the first piece came while the stream ran');
  const progress = await page.evaluate(() => window.__progress);
  assert.equal(progress[progress.length - 1], 100, JSON.stringify(progress));
  assert.equal(await page.isVisible('#upload-progress'), true);
  assert.deepEqual(faults, []);
});

test('an image that cannot be read ends the stream with an error naming it, kept on screen', async () => {
  const page = await browser.newPage();
  await page.goto(site.base + '/image-ocr.html', { waitUntil: 'load' });
  await page.setInputFiles('#file-input', { name: 'bad.png', mimeType: 'image/png', buffer: Buffer.alloc(300, 3) });
  await page.click('#submit-btn');
  await page.waitForFunction(() => /^(完成|失败)/.test(document.getElementById('status').textContent), null,
    { timeout: 60000 });
  assert.match(await page.textContent('#status'), /^失败：bad\.png：/);
  assert.match(await page.textContent('#notificationContainer .is-danger'), /^bad\.png：/);
});

test('image conversion ends in a download link that serves the WebP', async () => {
  const page = await browser.newPage();
  const faults = harness.watch(page);
  await page.goto(site.base + '/t/image/converter.html', { waitUntil: 'load' });
  await page.setInputFiles('#file-input', { name: 'holiday.png', mimeType: 'image/png', buffer: png(120, 80) });
  await page.selectOption('#format', 'webp');
  await page.fill('#quality', '85');
  await page.click('#submit-btn');
  await page.waitForSelector('#download-link:not(.is-hidden)', { timeout: 60000 });
  const href = await page.getAttribute('#download-link', 'href');
  assert.match(href, /^\/cache\/holiday_\d+_[0-9a-f]{8}\.webp$/);
  const res = await page.request.get(site.base + href);
  assert.equal(res.status(), 200);
  const body = await res.body();
  assert.equal(body.subarray(0, 4).toString('latin1'), 'RIFF');
  assert.equal(body.subarray(8, 12).toString('latin1'), 'WEBP');
  assert.deepEqual(faults, []);
});

test('a GIF is refused with the message from the envelope', async () => {
  const page = await browser.newPage();
  await page.goto(site.base + '/t/image/converter.html', { waitUntil: 'load' });
  await page.setInputFiles('#file-input', { name: 'anim.gif', mimeType: 'image/gif', buffer: GIF });
  await page.click('#submit-btn');
  await page.waitForSelector('#notificationContainer :text("only support jpeg and png, current type is image/gif")',
    { timeout: 60000 });
  assert.equal(await page.isVisible('#download-link'), false);
});

test('PDF to long image links the stacked PNG', async () => {
  const page = await browser.newPage();
  const faults = harness.watch(page);
  await page.goto(site.base + '/t/pdf-to-image.html', { waitUntil: 'load' });
  await page.setInputFiles('#file-input', { name: 'report.pdf', mimeType: 'application/pdf', buffer: pdf('Hello') });
  await page.click('#submit-btn');
  await page.waitForSelector('#download-link:not(.is-hidden)', { timeout: 60000 });
  const href = await page.getAttribute('#download-link', 'href');
  assert.match(href, /^\/cache\/report_\d+\.png$/);
  assert.match(await page.getAttribute('#download-link', 'download'), /^report_\d+\.png$/);
  const res = await page.request.get(site.base + href);
  assert.equal(res.status(), 200);
  const body = await res.body();
  // 595 x 842 points at 200 dpi.
  assert.equal(body.readUInt32BE(16), 1653);
  assert.equal(body.readUInt32BE(20), 2339);
  assert.deepEqual(faults, []);
});

test('PDF text and PDF questions stream page headings and progress lines', async () => {
  const page = await browser.newPage();
  const faults = harness.watch(page);
  await page.goto(site.base + '/t/pdf-extract-text.html', { waitUntil: 'load' });
  await page.setInputFiles('#file-input', { name: 'a.pdf', mimeType: 'application/pdf', buffer: pdf('Alpha text') });
  await page.click('#submit-btn');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('完成'), null,
    { timeout: 60000 });
  assert.equal(await page.textContent('#output'), '**第 1 页**\nAlpha text\n\n');

  // The question comes back in the stream: markup in it stays text. (That
  // the first piece is drawn while the stream runs is checked on the text
  // recognition page, whose stream lasts long enough to see it; this one,
  // a one-page PDF and a model that ends at once, can be over within a frame.)
  await page.goto(site.base + '/pdf-ask.html', { waitUntil: 'load' });
  await page.setInputFiles('#file-input', { name: 'a.pdf', mimeType: 'application/pdf', buffer: pdf('Alpha text') });
  const question = 'What is it? <script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2">';
  await page.fill('#question', question);
  await page.click('#submit-btn');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('完成'), null,
    { timeout: 60000 });
  const out = await page.textContent('#output');
  assert.ok(out.startsWith('① 提取文本 开始'), out);
  assert.equal(await page.textContent('#output strong'), '第 1 页');
  assert.ok(out.includes('Alpha text'), out);
  assert.ok(out.includes('③ 用户提问：' + question), out);
  assert.ok(out.includes('AI 回答：'), out);
  assert.equal(await page.locator('#output script, #output img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.match(await page.textContent('#answer-stats'), /tokens\/s/);
  assert.deepEqual(faults, []);
});
