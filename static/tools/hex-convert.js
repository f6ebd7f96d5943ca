// Number converter on BigInt: the value is kept as an unsigned integer of the
// chosen width (negative input is stored in two's complement).
(function () {
  'use strict';
  const T = window.ZTools;
  const $ = T.$;
  const prefixes = { 16: /^0x/i, 2: /^0b/i, 8: /^0o/i };
  const digits = { 10: /^[0-9]+$/, 16: /^[0-9a-f]+$/i, 2: /^[01]+$/, 8: /^[0-7]+$/ };
  let value = null;

  const width = () => BigInt($('hx-width').value);
  const mask = () => (1n << width()) - 1n;

  // Parses the input in the selected base; null with a message when invalid.
  function parse(text, base) {
    let s = text.trim().replace(/[_\s]/g, '');
    if (!s) return { v: null };
    let neg = false;
    if (s.startsWith('-')) {
      neg = true;
      s = s.slice(1);
    }
    // A 0x / 0b / 0o prefix selects its base whatever the selector says
    // (in hexadecimal "0b…" is a number, not a prefix).
    for (const [b, re] of Object.entries(prefixes)) {
      if (base === 16 && b !== '16') continue;
      if (re.test(s)) {
        base = Number(b);
        s = s.replace(re, '');
      }
    }
    if (!digits[base].test(s)) return { v: null, err: `不是有效的${{ 10: '十', 16: '十六', 2: '二', 8: '八' }[base]}进制数` };
    let v = 0n;
    for (const ch of s.toLowerCase()) v = v * BigInt(base) + BigInt(parseInt(ch, 16));
    if (neg) v = -v;
    const w = width();
    const min = -(1n << (w - 1n));
    if (v < min || v > mask()) return { v: null, err: `超出 ${w} 位的范围` };
    return { v: v < 0n ? v + (1n << w) : v };
  }

  function group(s, n) {
    const out = [];
    for (let i = s.length; i > 0; i -= n) out.unshift(s.slice(Math.max(0, i - n), i));
    return out.join(' ');
  }

  function bytes(v) {
    const n = Number(width() / 8n);
    const out = [];
    for (let i = n - 1; i >= 0; i--) out.push(Number((v >> BigInt(i * 8)) & 0xffn));
    return $('hx-endian').value === 'little' ? out.reverse() : out;
  }

  function signed(v) {
    const w = width();
    return v >> (w - 1n) ? v - (1n << w) : v;
  }

  function literals(v) {
    const w = Number(width());
    const hex = v.toString(16).toUpperCase();
    const bs = bytes(v).map((b) => `0x${b.toString(16).toUpperCase().padStart(2, '0')}`);
    const ctype = { 8: 'uint8_t', 16: 'uint16_t', 32: 'uint32_t', 64: 'uint64_t' }[w];
    return [
      ['C/C++', `0x${hex}${w === 64 ? 'ULL' : w === 32 ? 'U' : ''}`],
      ['C 字节数组', `const uint8_t bytes[${bs.length}] = {${bs.join(', ')}};`],
      ['C 常量', `const ${ctype} value = 0x${hex};`],
      ['Python', `0x${hex}`],
      ['JavaScript', w > 32 ? `0x${hex}n` : `0x${hex}`],
      ['Rust', `0x${hex}_u${w}`],
      ['Go', `uint${w}(0x${hex})`],
      ['二进制', `0b${v.toString(2)}`],
      ['八进制', `0o${v.toString(8)}`],
    ];
  }

  function bitView(v) {
    const box = $('hx-bitview');
    box.replaceChildren();
    const w = Number(width());
    for (let byte = w / 8 - 1; byte >= 0; byte--) {
      const col = document.createElement('div');
      col.className = 'hx-byte';
      const row = document.createElement('div');
      row.className = 'hx-row';
      for (let bit = 7; bit >= 0; bit--) {
        const idx = byte * 8 + bit;
        const on = (v >> BigInt(idx)) & 1n;
        const cell = document.createElement('span');
        cell.className = `hx-bit${on ? ' is-on' : ''}`;
        cell.textContent = on ? '1' : '0';
        cell.title = `bit ${idx}`;
        cell.dataset.bit = idx;
        row.appendChild(cell);
      }
      const label = document.createElement('span');
      label.className = 'hx-idx';
      label.textContent = `${byte * 8 + 7}…${byte * 8}`;
      col.append(row, label);
      box.appendChild(col);
    }
  }

  function show() {
    const ids = ['hx-dec', 'hx-signed', 'hx-hex', 'hx-bin', 'hx-oct', 'hx-bytes'];
    const lit = $('hx-literals');
    lit.replaceChildren();
    if (value === null) {
      ids.forEach((id) => ($(id).textContent = ''));
      bitView(0n);
      return;
    }
    const w = Number(width());
    $('hx-dec').textContent = value.toString(10);
    $('hx-signed').textContent = signed(value).toString(10);
    $('hx-hex').textContent = group(value.toString(16).toUpperCase().padStart(w / 4, '0'), 4);
    $('hx-bin').textContent = group(value.toString(2).padStart(w, '0'), 4);
    $('hx-oct').textContent = value.toString(8);
    $('hx-bytes').textContent = bytes(value)
      .map((b) => b.toString(16).toUpperCase().padStart(2, '0'))
      .join(' ');
    bitView(value);
    for (const [label, text] of literals(value)) {
      const b = document.createElement('button');
      b.className = 'button is-small';
      b.textContent = label;
      b.title = text;
      b.dataset.literal = text;
      b.addEventListener('click', () => T.copy(text));
      lit.appendChild(b);
    }
  }

  function update() {
    const r = parse($('hx-input').value, Number($('hx-base').value));
    $('hx-status').className = r.err ? 'tool-status tool-error' : 'tool-status';
    $('hx-status').textContent = r.err || '';
    value = r.v;
    show();
  }

  // Shows the current value in the newly chosen base, so switching keeps it.
  function rebase() {
    if (value !== null) $('hx-input').value = value.toString(Number($('hx-base').value)).toUpperCase();
    update();
  }

  $('hx-input').addEventListener('input', update);
  $('hx-base').addEventListener('change', rebase);
  $('hx-width').addEventListener('change', () => {
    if (value !== null) value &= mask();
    if (value !== null) $('hx-input').value = value.toString(Number($('hx-base').value)).toUpperCase();
    update();
  });
  $('hx-endian').addEventListener('change', show);
  $('hx-bitview').addEventListener('click', (ev) => {
    const bit = ev.target.dataset && ev.target.dataset.bit;
    if (bit === undefined) return;
    value = (value || 0n) ^ (1n << BigInt(bit));
    $('hx-input').value = value.toString(Number($('hx-base').value)).toUpperCase();
    update();
  });
  document.querySelectorAll('[data-copy]').forEach((b) =>
    b.addEventListener('click', () => {
      const t = $(b.dataset.copy).textContent;
      if (t) T.copy(t);
    }),
  );
  show();
})();
