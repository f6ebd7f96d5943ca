// JSON viewer and editor: a strict parser that reports where the text goes
// wrong, statistics, a collapsible tree with search, and a local history.
(function () {
  'use strict';
  const T = window.ZTools;
  const $ = T.$;
  const HISTORY_KEY = 'zaru.json-viewer.history';

  // Strict JSON (RFC 8259) parser; throws {pos, message} at the first fault.
  function parseJSON(text) {
    let i = 0;
    const fail = (msg) => {
      throw { pos: i, message: msg };
    };
    const ws = () => {
      while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
    };
    const value = (depth) => {
      ws();
      const c = text[i];
      if (c === '{') return object(depth);
      if (c === '[') return array(depth);
      if (c === '"') return string();
      if (c === '-' || (c >= '0' && c <= '9')) return number();
      for (const [word, v] of [['true', true], ['false', false], ['null', null]]) {
        if (text.startsWith(word, i)) {
          i += word.length;
          return v;
        }
      }
      fail(i >= text.length ? '意外的结尾' : `意外的字符 ${JSON.stringify(c)}`);
    };
    const object = (depth) => {
      i++;
      const out = {};
      ws();
      if (text[i] === '}') {
        i++;
        return out;
      }
      for (;;) {
        ws();
        if (text[i] !== '"') fail('此处应为属性名（双引号字符串）');
        const k = string();
        ws();
        if (text[i] !== ':') fail('此处应为 ":"');
        i++;
        out[k] = value(depth + 1);
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === '}') {
          i++;
          return out;
        }
        fail('此处应为 "," 或 "}"');
      }
    };
    const array = (depth) => {
      i++;
      const out = [];
      ws();
      if (text[i] === ']') {
        i++;
        return out;
      }
      for (;;) {
        out.push(value(depth + 1));
        ws();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === ']') {
          i++;
          return out;
        }
        fail('此处应为 "," 或 "]"');
      }
    };
    const string = () => {
      const start = i;
      i++;
      while (i < text.length) {
        const c = text[i];
        if (c === '"') {
          i++;
          return JSON.parse(text.slice(start, i));
        }
        if (c === '\\') {
          const n = text[i + 1];
          if (n === 'u') {
            if (!/^[0-9a-fA-F]{4}$/.test(text.slice(i + 2, i + 6))) fail('无效的 \\u 转义');
            i += 6;
          } else if ('"\\/bfnrt'.includes(n) && n !== undefined) {
            i += 2;
          } else {
            fail('无效的转义');
          }
          continue;
        }
        if (c < ' ') fail('字符串中不能有控制字符');
        i++;
      }
      fail('字符串没有结束');
    };
    const number = () => {
      const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i));
      if (!m) fail('无效的数字');
      i += m[0].length;
      return Number(m[0]);
    };
    const v = value(0);
    ws();
    if (i < text.length) fail('多余的内容');
    return v;
  }

  function lineCol(text, pos) {
    const before = text.slice(0, pos).split('\n');
    return { line: before.length, col: before[before.length - 1].length + 1 };
  }

  function stats(v) {
    let keys = 0;
    let depth = 0;
    const walk = (x, d) => {
      if (x && typeof x === 'object') {
        depth = Math.max(depth, d + 1);
        const entries = Array.isArray(x) ? x : Object.values(x);
        if (!Array.isArray(x)) keys += Object.keys(x).length;
        entries.forEach((e) => walk(e, d + 1));
      }
    };
    walk(v, 0);
    return { keys, depth };
  }

  function leaf(v) {
    const span = document.createElement('span');
    if (v === null) {
      span.className = 'jv-null';
      span.textContent = 'null';
    } else if (typeof v === 'string') {
      span.className = 'jv-str';
      span.textContent = JSON.stringify(v);
    } else if (typeof v === 'number') {
      span.className = 'jv-num';
      span.textContent = String(v);
    } else {
      span.className = 'jv-bool';
      span.textContent = String(v);
    }
    return span;
  }

  function keySpan(k) {
    const s = document.createElement('span');
    s.className = 'jv-key';
    s.textContent = typeof k === 'number' ? `[${k}]` : JSON.stringify(k);
    return s;
  }

  function node(key, v, open) {
    if (v && typeof v === 'object') {
      const d = document.createElement('details');
      d.open = open;
      const sum = document.createElement('summary');
      if (key !== undefined) {
        sum.appendChild(keySpan(key));
        sum.append(': ');
      }
      const isArr = Array.isArray(v);
      const n = isArr ? v.length : Object.keys(v).length;
      const meta = document.createElement('span');
      meta.className = 'jv-meta';
      meta.textContent = isArr ? `[${n}]` : `{${n}}`;
      sum.appendChild(meta);
      d.appendChild(sum);
      if (isArr) v.forEach((e, idx) => d.appendChild(node(idx, e, false)));
      else Object.keys(v).forEach((k) => d.appendChild(node(k, v[k], false)));
      return d;
    }
    const div = document.createElement('div');
    div.className = 'jv-leaf';
    if (key !== undefined) {
      div.appendChild(keySpan(key));
      div.append(': ');
    }
    div.appendChild(leaf(v));
    return div;
  }

  function byteSize(s) {
    const n = new TextEncoder().encode(s).length;
    return n < 1024 ? `${n} B` : n < 1048576 ? `${(n / 1024).toFixed(1)} KB` : `${(n / 1048576).toFixed(2)} MB`;
  }

  const input = $('jv-input');
  const status = $('jv-status');
  let current;

  function render() {
    const text = input.value;
    const tree = $('jv-tree');
    tree.replaceChildren();
    $('jv-stats').replaceChildren();
    try {
      current = parseJSON(text);
    } catch (e) {
      if (e.pos === undefined) throw e;
      current = undefined;
      const { line, col } = lineCol(text, e.pos);
      status.className = 'tool-status tool-error';
      status.textContent = `第 ${line} 行第 ${col} 列（位置 ${e.pos}）：${e.message}`;
      input.focus();
      input.setSelectionRange(e.pos, Math.min(e.pos + 1, text.length));
      return false;
    }
    const s = stats(current);
    status.className = 'tool-status';
    status.textContent = 'JSON 有效';
    for (const [label, val] of [['大小', byteSize(text)], ['键', s.keys], ['深度', s.depth]]) {
      const tag = document.createElement('span');
      tag.className = 'tag is-info is-light';
      tag.textContent = `${label}: ${val}`;
      $('jv-stats').appendChild(tag);
    }
    tree.appendChild(node(undefined, current, true));
    search();
    remember(text);
    return true;
  }

  function search() {
    const q = $('jv-search').value.trim().toLowerCase();
    const tree = $('jv-tree');
    tree.querySelectorAll('mark.tool-hit').forEach((m) => m.replaceWith(document.createTextNode(m.textContent)));
    tree.normalize();
    if (!q) {
      $('jv-hits').textContent = '';
      return;
    }
    let hits = 0;
    tree.querySelectorAll('.jv-key, .jv-str, .jv-num, .jv-bool, .jv-null').forEach((el) => {
      const t = el.textContent;
      const idx = t.toLowerCase().indexOf(q);
      if (idx < 0) return;
      hits++;
      const mark = document.createElement('mark');
      mark.className = 'tool-hit';
      mark.textContent = t.slice(idx, idx + q.length);
      el.replaceChildren(t.slice(0, idx), mark, t.slice(idx + q.length));
      for (let p = el.parentElement; p && p !== tree; p = p.parentElement) if (p.tagName === 'DETAILS') p.open = true;
    });
    $('jv-hits').textContent = `${hits} 处匹配`;
  }

  function history() {
    try {
      return JSON.parse(localStorage.getItem(HISTORY_KEY) || '[]');
    } catch (e) {
      return [];
    }
  }

  function remember(text) {
    const list = history().filter((h) => h.text !== text);
    list.unshift({ at: new Date().toISOString(), text });
    try {
      localStorage.setItem(HISTORY_KEY, JSON.stringify(list.slice(0, 10)));
    } catch (e) {
      // Quota exceeded: keep only this one.
      localStorage.setItem(HISTORY_KEY, JSON.stringify(list.slice(0, 1)));
    }
    showHistory();
  }

  function showHistory() {
    const ul = $('jv-history');
    ul.replaceChildren();
    history().forEach((h) => {
      const li = document.createElement('li');
      li.textContent = `${h.at.replace('T', ' ').slice(0, 19)}  ${h.text.replace(/\s+/g, ' ').slice(0, 60)}`;
      li.addEventListener('click', () => {
        input.value = h.text;
        render();
      });
      ul.appendChild(li);
    });
    if (!ul.children.length) ul.innerHTML = '<li class="jv-meta">暂无</li>';
  }

  $('jv-parse').addEventListener('click', render);
  $('jv-format').addEventListener('click', () => {
    if (render()) input.value = JSON.stringify(current, null, 2);
  });
  $('jv-minify').addEventListener('click', () => {
    if (render()) input.value = JSON.stringify(current);
  });
  $('jv-copy').addEventListener('click', () => T.copy(input.value));
  $('jv-search').addEventListener('input', search);
  $('jv-expand').addEventListener('click', () => $('jv-tree').querySelectorAll('details').forEach((d) => (d.open = true)));
  $('jv-collapse').addEventListener('click', () =>
    $('jv-tree').querySelectorAll('details details').forEach((d) => (d.open = false)),
  );
  $('jv-file').addEventListener('change', async (ev) => {
    const f = ev.target.files[0];
    if (!f) return;
    input.value = await T.readFile(f);
    render();
  });
  $('jv-load-url').addEventListener('click', async () => {
    const url = $('jv-url').value.trim();
    if (!url) return T.error('请输入 URL');
    try {
      const r = await fetch(url);
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      input.value = await r.text();
      render();
    } catch (e) {
      T.error(`加载失败：${e.message}`);
    }
  });
  showHistory();
})();
