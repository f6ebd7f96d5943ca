// Regular-expression tester: highlights every match of the pattern (flags g
// or gi) in the text and lists them with their groups.
(function () {
  'use strict';
  const T = window.ZTools;
  const $ = T.$;
  const LIMIT = 5000;

  function run() {
    const pattern = $('rx-pattern').value;
    const text = $('rx-text').value;
    const out = $('rx-highlight');
    const list = $('rx-list');
    const status = $('rx-status');
    out.replaceChildren();
    list.replaceChildren();
    status.className = 'tool-status';
    status.textContent = '';
    if (!pattern) {
      out.textContent = text;
      return;
    }
    let re;
    try {
      re = new RegExp(pattern, $('rx-flags').value);
    } catch (e) {
      status.className = 'tool-status tool-error';
      status.textContent = e.message;
      out.textContent = text;
      return;
    }
    const matches = [];
    let m;
    while ((m = re.exec(text)) !== null && matches.length < LIMIT) {
      matches.push(m);
      // An empty match would repeat forever at the same place.
      if (m[0] === '') re.lastIndex += 1;
    }
    let at = 0;
    matches.forEach((mm, i) => {
      out.append(text.slice(at, mm.index));
      const mark = document.createElement('mark');
      mark.className = 'tool-hit';
      mark.textContent = mm[0];
      mark.title = `#${i + 1}`;
      out.appendChild(mark);
      at = mm.index + mm[0].length;
      const tr = list.insertRow();
      const groups = mm.slice(1).map((g, gi) => `$${gi + 1}=${g === undefined ? '∅' : JSON.stringify(g)}`);
      if (mm.groups) for (const [k, v] of Object.entries(mm.groups)) groups.push(`${k}=${JSON.stringify(v)}`);
      for (const v of [i + 1, `${mm.index}–${mm.index + mm[0].length}`, JSON.stringify(mm[0]), groups.join('  ')]) {
        tr.insertCell().textContent = String(v);
      }
    });
    out.append(text.slice(at));
    status.textContent =
      matches.length >= LIMIT ? `只显示前 ${LIMIT} 个匹配` : matches.length ? `${matches.length} 个匹配` : '没有匹配';
  }

  ['rx-pattern', 'rx-text'].forEach((id) => $(id).addEventListener('input', run));
  $('rx-flags').addEventListener('change', run);
  run();
})();
