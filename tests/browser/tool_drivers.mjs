// What the browser suite does on the calendar, code chart, UUID and
// in-browser tool pages. Each driver gets a fresh page and the server's base
// address; it throws (node:assert) on the first fault.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const XLSX = require('xlsx');

const text = (page, sel) => page.locator(sel).first().innerText();

// Waits for the network to settle, so the next navigation aborts no font or
// script request of this one.
const visit = (page, url) => page.goto(url, { waitUntil: 'networkidle' });

// The cells of one month box: day number and lunar text, '' for empty cells.
async function monthCells(page, month) {
  return page.$$eval(`.cal-box[data-month="${month}"] tbody tr`, (rows) =>
    rows.map((tr) =>
      [...tr.querySelectorAll('td')].map((td) => ({
        solar: td.querySelector('.cal-solar')?.textContent ?? '',
        lunar: td.querySelector('.cal-lunar')?.textContent ?? '',
        today: td.classList.contains('cal-today'),
      })),
    ),
  );
}

function findDay(rows, day) {
  for (const r of rows) for (const c of r) if (c.solar === String(day)) return c;
  return null;
}

async function downloadOf(page, click) {
  const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), click()]);
  const dir = mkdtempSync(join(tmpdir(), 'zaru-dl-'));
  const path = join(dir, dl.suggestedFilename());
  await dl.saveAs(path);
  return { name: dl.suggestedFilename(), bytes: readFileSync(path) };
}

async function pixel(page, canvasSel, x, y) {
  return page.$eval(
    canvasSel,
    (c, [px, py]) => [...c.getContext('2d').getImageData(px, py, 1, 1).data],
    [x, y],
  );
}

export const drivers = {
  async calendar(page, base) {
    await visit(page, `${base}/?year=2024`);
    assert.equal(await text(page, '#cal-year'), '2024');
    assert.equal(await page.locator('.cal-box').count(), 12);
    const feb = await monthCells(page, 2);
    assert.deepEqual(
      feb[0].slice(0, 3).map((c) => c.solar),
      ['', '', ''],
      'February 2024 starts on a Thursday',
    );
    assert.equal(feb[0][3].solar, '1');
    assert.equal(feb.flat().filter((c) => c.solar).length, 29);
    const mar = await monthCells(page, 3);
    assert.equal(findDay(mar, 20).lunar, '春分');
    assert.equal(findDay(feb, 10).lunar, '正月', 'first day of the lunar year shows its month');
    assert.equal(findDay(feb, 11).lunar, '初二');
    const sat = page.locator('.cal-box[data-month="2"] td', { hasText: /^3/ }).first();
    assert.match(await sat.getAttribute('class'), /cal-weekend/);

    await visit(page, `${base}/calendar.html?year=2023`);
    assert.equal(findDay(await monthCells(page, 3), 22).lunar, '闰二月');

    // Today: marked once on this year's page, with no lunar text; never elsewhere.
    const now = new Date();
    for (const q of ['', '?year=abc', '?year=0', '?year=10000', '?year=-3']) {
      await visit(page, `${base}/${q}`);
      assert.equal(await text(page, '#cal-year'), String(now.getFullYear()), `year for "${q}"`);
    }
    assert.equal(await page.locator('.cal-today').count(), 1);
    assert.equal(await page.locator('.cal-today .cal-lunar').count(), 0);
    const today = await page.$eval('.cal-today', (td) => [td.closest('.cal-box').dataset.month, td.innerText.trim()]);
    assert.deepEqual(today, [String(now.getMonth() + 1), String(now.getDate())]);
    await visit(page, `${base}/?year=${now.getFullYear() - 1}`);
    assert.equal(await page.locator('.cal-today').count(), 0);
    await Promise.all([page.waitForURL(`**/calendar.html?year=${now.getFullYear()}`), page.click('#cal-next')]);
    assert.equal(await text(page, '#cal-year'), String(now.getFullYear()));
    for (const [y, prev, next] of [[1, 0, 1], [9999, 1, 0]]) {
      await visit(page, `${base}/?year=${y}`);
      assert.equal(await text(page, '#cal-year'), String(y));
      assert.deepEqual([await page.locator('#cal-prev').count(), await page.locator('#cal-next').count()], [prev, next]);
      assert.notEqual(await text(page, '.cal-box[data-month="12"] td.cal-day .cal-lunar'), '');
    }
  },

  async codechart(page, base) {
    await visit(page, `${base}/mysterious/asc-439f99.html`);
    assert.equal(await text(page, 'h1'), 'Windows-1252');
    assert.equal(await page.locator('#code-chart thead th').count(), 17);
    assert.equal(await page.locator('#code-chart tbody td').count(), 256);
    const cell = (code) =>
      page.$eval(
        '#code-chart tbody',
        (tb, c) => {
          const td = tb.rows[Math.floor(c / 16)].cells[(c % 16) + 1];
          const a = td.querySelector('.cc-a');
          return { a: a.textContent, small: a.classList.contains('cc-ctrl'), b: td.querySelector('.cc-b').textContent };
        },
        code,
      );
    assert.deepEqual(await cell(9), { a: 'TAB', small: true, b: '9' });
    assert.deepEqual(await cell(32), { a: 'SP', small: false, b: '32' });
    assert.deepEqual(await cell(127), { a: 'DEL', small: false, b: '127' });
    assert.deepEqual(await cell(128), { a: '€', small: false, b: '128' });
    assert.deepEqual(await cell(129), { a: '\uFFFD', small: false, b: '129' });
    assert.deepEqual(await cell(60), { a: '<', small: false, b: '60' });
  },

  async uuid(page, base) {
    const seen = new Set();
    for (let i = 0; i < 2; i++) {
      await visit(page, `${base}/mysterious/uuid.html`);
      const id = (await text(page, '#uuid')).trim();
      assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(await page.$eval('#uuid', (e) => getComputedStyle(e).fontFamily.includes('mono')), true);
      seen.add(id);
    }
    assert.equal(seen.size, 2);
  },

  async jsonViewer(page, base) {
    await visit(page, `${base}/t/json/viewer.html`);
    await page.fill('#jv-input', '{\n  "a": 1,,\n}');
    await page.click('#jv-parse');
    assert.match(await text(page, '#jv-status'), /第 2 行第 10 列/);
    assert.equal(await page.locator('#jv-tree details').count(), 0);

    await page.fill('#jv-input', '{"name":"zaru","tags":["a","b"],"deep":{"x":{"y":[1,2,{"z":null}]}}}');
    await page.click('#jv-format');
    assert.match(await page.inputValue('#jv-input'), /^\{\n {2}"name": "zaru"/);
    const stats = await page.locator('#jv-stats .tag').allInnerTexts();
    assert.deepEqual(stats.slice(1), ['键: 6', '深度: 5']);
    // Collapsed below the root; a search opens the way to its hits.
    assert.equal(await page.locator('#jv-tree .jv-key', { hasText: '"z"' }).isVisible(), false);
    await page.fill('#jv-search', 'z');
    assert.equal(await text(page, '#jv-hits'), '2 处匹配'); // "zaru" and "z"
    assert.equal(await page.locator('#jv-tree .jv-key', { hasText: '"z"' }).isVisible(), true);

    // From a URL of the same server and from a file; both go to the history.
    await page.fill('#jv-url', `${base}/debug/vars/`);
    await page.click('#jv-load-url');
    await page.waitForFunction(() => document.querySelector('#jv-input').value.includes('cmdline'));
    await page.setInputFiles('#jv-file', { name: 'x.json', mimeType: 'application/json', buffer: Buffer.from('[1,2,3]') });
    await page.waitForFunction(() => document.querySelector('#jv-input').value === '[1,2,3]');
    await page.reload();
    const history = await page.locator('#jv-history li').allInnerTexts();
    assert.ok(history.length >= 3, history.join('\n'));
    assert.match(history[0], /\[1,2,3\]/);
    await page.locator('#jv-history li').nth(history.length - 1).click();
    assert.match(await page.inputValue('#jv-input'), /"name"/);
  },

  async excel(page, base) {
    await visit(page, `${base}/t/excel.html`);
    const book = XLSX.utils.book_new();
    XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([['fruit', 'qty'], ['apple', 3], ['pear', 5]]), 'Stock');
    XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([['only', 'here']]), 'Notes');
    const buf = XLSX.write(book, { type: 'buffer', bookType: 'xlsx' });
    await page.setInputFiles('#xl-file', { name: 'stock.xlsx', mimeType: 'application/octet-stream', buffer: buf });
    await page.waitForSelector('#xl-table td');
    assert.deepEqual(await page.locator('#xl-tabs li').allInnerTexts(), ['Stock', 'Notes']);
    const cell = (r, c) => page.locator(`#xl-table td[data-r="${r}"][data-c="${c}"]`);
    assert.equal(await cell(2, 0).innerText(), 'pear');

    await cell(1, 1).click();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('42');
    await page.keyboard.press('Enter');
    await page.fill('#xl-search', 'PEAR');
    assert.equal(await text(page, '#xl-hits'), '1 个单元格');
    assert.match(await cell(2, 0).getAttribute('class'), /tool-hit/);

    await page.locator('#xl-tabs a', { hasText: 'Notes' }).click();
    assert.equal(await cell(0, 1).innerText(), 'here');

    const saved = await downloadOf(page, () => page.click('#xl-save'));
    assert.equal(saved.name, 'stock.xlsx');
    const back = XLSX.read(saved.bytes, { type: 'buffer' });
    assert.deepEqual(back.SheetNames, ['Stock', 'Notes']);
    assert.equal(back.Sheets.Stock.B2.v, 42);
    assert.equal(back.Sheets.Stock.A3.v, 'pear');
  },

  async mosaic(page, base) {
    await visit(page, `${base}/t/image/mask.html`);
    const dir = mkdtempSync(join(tmpdir(), 'zaru-img-'));
    const png = join(dir, 'white.png');
    execFileSync('convert', ['-size', '300x200', 'xc:white', png]);
    await page.setInputFiles('#mk-file', png);
    await page.waitForFunction(() => document.querySelector('#mk-canvas').width === 300);
    assert.deepEqual(await pixel(page, '#mk-canvas', 150, 100), [255, 255, 255, 255]);

    await page.fill('#mk-color', '#ff0000');
    const box = await page.locator('#mk-canvas').boundingBox();
    const at = (fx, fy) => [box.x + box.width * fx, box.y + box.height * fy];
    await page.mouse.move(...at(0.2, 0.5));
    await page.mouse.down();
    await page.mouse.move(...at(0.5, 0.5), { steps: 5 });
    await page.mouse.move(...at(0.8, 0.5), { steps: 5 });
    await page.mouse.up();
    assert.deepEqual(await pixel(page, '#mk-canvas', 150, 100), [255, 0, 0, 255]);
    assert.deepEqual(await pixel(page, '#mk-canvas', 150, 10), [255, 255, 255, 255]);
    await page.click('#mk-undo');
    assert.deepEqual(await pixel(page, '#mk-canvas', 150, 100), [255, 255, 255, 255]);

    await page.mouse.click(...at(0.5, 0.5));
    assert.deepEqual(await pixel(page, '#mk-canvas', 150, 100), [255, 0, 0, 255]);
    const saved = await downloadOf(page, () => page.click('#mk-download'));
    assert.equal(saved.name, 'white-masked.png');
    assert.equal(saved.bytes.readUInt32BE(16), 300); // IHDR width
    assert.equal(saved.bytes.readUInt32BE(20), 200);
    await page.click('#mk-clear');
    assert.deepEqual(await pixel(page, '#mk-canvas', 150, 100), [255, 255, 255, 255]);
  },

  async cover(page, base) {
    await visit(page, `${base}/mysterious/cover-439f99.html`);
    await page.fill('#cv-text', '短');
    const shortSize = Number(await text(page, '#cv-fontsize-val'));
    await page.fill('#cv-text', '一行很长很长很长很长很长很长的封面文字');
    const longSize = Number(await text(page, '#cv-fontsize-val'));
    assert.ok(longSize < shortSize, `fitting shrinks long text: ${longSize} < ${shortSize}`);

    await page.fill('#cv-text', '本地大模型');
    await page.fill('#cv-keywords', '大模型');
    await page.fill('#cv-hl', '#00ff00');
    // The keyword band carries the highlight colour; the plain part does not.
    const hasGreen = (x0, x1) =>
      page.$eval(
        '#cv-canvas',
        (c, [a, b]) => {
          const d = c.getContext('2d').getImageData(a, 0, b - a, c.height).data;
          for (let i = 0; i < d.length; i += 4) if (d[i] < 30 && d[i + 1] > 220 && d[i + 2] < 30) return true;
          return false;
        },
        [x0, x1],
      );
    assert.equal(await hasGreen(700, 1200), true);
    assert.equal(await hasGreen(0, 300), false);

    await page.selectOption('#cv-size', '1080x1080');
    assert.deepEqual(await page.$eval('#cv-canvas', (c) => [c.width, c.height]), [1080, 1080]);
    await page.uncheck('#cv-fit');
    await page.fill('#cv-fontsize', '40');
    assert.equal(await text(page, '#cv-fontsize-val'), '40');
    const saved = await downloadOf(page, () => page.click('#cv-export'));
    assert.equal(saved.name, 'cover.webp');
    assert.equal(saved.bytes.subarray(0, 4).toString(), 'RIFF');
    assert.equal(saved.bytes.subarray(8, 12).toString(), 'WEBP');
  },

  async hex(page, base) {
    await visit(page, `${base}/mysterious/hex-439f99.html`);
    await page.fill('#hx-input', '255');
    assert.equal(await text(page, '#hx-hex'), '0000 00FF');
    assert.equal(await text(page, '#hx-bin'), '0000 0000 0000 0000 0000 0000 1111 1111');
    assert.equal(await text(page, '#hx-oct'), '377');
    assert.equal(await text(page, '#hx-bytes'), '00 00 00 FF');
    await page.selectOption('#hx-endian', 'little');
    assert.equal(await text(page, '#hx-bytes'), 'FF 00 00 00');
    assert.equal(await page.locator('#hx-bitview .hx-bit.is-on').count(), 8);
    await page.click('#hx-bitview [data-bit="8"]');
    assert.equal(await text(page, '#hx-dec'), '511');

    await page.selectOption('#hx-width', '8');
    await page.fill('#hx-input', '-1');
    assert.deepEqual([await text(page, '#hx-dec'), await text(page, '#hx-signed')], ['255', '-1']);
    await page.fill('#hx-input', '300');
    assert.match(await text(page, '#hx-status'), /超出 8 位/);

    await page.selectOption('#hx-width', '16');
    await page.selectOption('#hx-base', '16');
    await page.fill('#hx-input', '0xBEEF');
    assert.equal(await text(page, '#hx-dec'), '48879');
    const literals = await page.$$eval('#hx-literals [data-literal]', (bs) => bs.map((b) => b.dataset.literal));
    assert.ok(literals.includes('0xBEEF_u16'), literals.join(' '));
    assert.ok(literals.includes('const uint8_t bytes[2] = {0xEF, 0xBE};'), literals.join(' '));
    await page.selectOption('#hx-base', '2');
    assert.equal(await page.inputValue('#hx-input'), '1011111011101111');
    await page.fill('#hx-input', '102');
    assert.match(await text(page, '#hx-status'), /不是有效的二进制数/);
  },

  async regex(page, base) {
    await visit(page, `${base}/mysterious/regex-439f99.html`);
    await page.fill('#rx-text', 'a1 b22 C333 c4');
    await page.fill('#rx-pattern', '\\d+');
    assert.deepEqual(await page.locator('#rx-highlight mark').allInnerTexts(), ['1', '22', '333', '4']);
    assert.equal(await page.locator('#rx-list tr').count(), 4);
    await page.fill('#rx-pattern', 'c(\\d)');
    assert.deepEqual(await page.locator('#rx-highlight mark').allInnerTexts(), ['c4']);
    await page.selectOption('#rx-flags', 'gi');
    assert.deepEqual(await page.locator('#rx-highlight mark').allInnerTexts(), ['C3', 'c4']);
    assert.match(await page.locator('#rx-list tr').first().innerText(), /\$1="3"/);
    // Text around the matches stays, escaped as text.
    await page.fill('#rx-text', '<b>x</b>');
    await page.fill('#rx-pattern', 'x*');
    assert.equal(await text(page, '#rx-highlight'), '<b>x</b>');
    assert.equal(await page.locator('#rx-highlight b').count(), 0);
    await page.fill('#rx-pattern', '(');
    assert.notEqual(await text(page, '#rx-status'), '');
    assert.match(await page.getAttribute('#rx-status', 'class'), /tool-error/);
  },

  async mix(page, base) {
    await visit(page, `${base}/mysterious/mix-439f99.html`);
    assert.equal(await page.getAttribute('#mix-pause', 'title'), 'base64 mp4 gif b64 cover hex asc regex');
    await page.click('#mix-play');
    assert.match(await text(page, '#mix-status'), /未设置文件服务器/);
    await page.click('#mix-pause');
  },
};
