// Spreadsheet viewer and editor on SheetJS: sheet tabs, an editable grid,
// search and saving in the file's own format.
(function () {
  'use strict';
  const T = window.ZTools;
  const $ = T.$;
  let wb = null;
  let sheetName = '';
  let fileName = 'sheet.xlsx';

  function cellText(ws, r, c) {
    const cell = ws[XLSX.utils.encode_cell({ r, c })];
    if (!cell) return '';
    return cell.w !== undefined ? cell.w : cell.v === undefined ? '' : String(cell.v);
  }

  function range(ws) {
    const ref = ws['!ref'] || 'A1:A1';
    return XLSX.utils.decode_range(ref);
  }

  function renderTabs() {
    const ul = $('xl-tabs');
    ul.replaceChildren();
    wb.SheetNames.forEach((name) => {
      const li = document.createElement('li');
      if (name === sheetName) li.className = 'is-active';
      const a = document.createElement('a');
      a.textContent = name;
      a.addEventListener('click', () => {
        sheetName = name;
        renderTabs();
        renderSheet();
      });
      li.appendChild(a);
      ul.appendChild(li);
    });
  }

  function renderSheet() {
    const ws = wb.Sheets[sheetName];
    const rg = range(ws);
    const table = $('xl-table');
    table.replaceChildren();
    const head = table.insertRow();
    const corner = document.createElement('th');
    corner.className = 'xl-rowhead';
    head.appendChild(corner);
    for (let c = 0; c <= rg.e.c; c++) {
      const th = document.createElement('th');
      th.textContent = XLSX.utils.encode_col(c);
      head.appendChild(th);
    }
    for (let r = 0; r <= rg.e.r; r++) {
      const tr = table.insertRow();
      const th = document.createElement('th');
      th.className = 'xl-rowhead';
      th.textContent = String(r + 1);
      tr.appendChild(th);
      for (let c = 0; c <= rg.e.c; c++) {
        const td = tr.insertCell();
        td.contentEditable = 'true';
        td.dataset.r = r;
        td.dataset.c = c;
        td.textContent = cellText(ws, r, c);
      }
    }
    search();
  }

  // Writes an edited cell back: numbers stay numbers, empty text clears it.
  function commit(td) {
    const ws = wb.Sheets[sheetName];
    const r = Number(td.dataset.r);
    const c = Number(td.dataset.c);
    const addr = XLSX.utils.encode_cell({ r, c });
    const text = td.textContent;
    if (text === cellText(ws, r, c)) return;
    if (text === '') delete ws[addr];
    else if (/^-?\d+(\.\d+)?([eE][+-]?\d+)?$/.test(text.trim())) ws[addr] = { t: 'n', v: Number(text) };
    else ws[addr] = { t: 's', v: text };
    td.classList.add('is-dirty');
    const rg = range(ws);
    rg.e.r = Math.max(rg.e.r, r);
    rg.e.c = Math.max(rg.e.c, c);
    ws['!ref'] = XLSX.utils.encode_range(rg);
  }

  function search() {
    const q = $('xl-search').value.trim().toLowerCase();
    let hits = 0;
    let first = null;
    $('xl-table').querySelectorAll('td').forEach((td) => {
      const hit = q !== '' && td.textContent.toLowerCase().includes(q);
      td.classList.toggle('tool-hit', hit);
      if (hit) {
        hits++;
        first = first || td;
      }
    });
    $('xl-hits').textContent = q ? `${hits} 个单元格` : '';
    if (first) first.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  function open(workbook, name) {
    wb = workbook;
    fileName = name;
    sheetName = wb.SheetNames[0];
    $('xl-save').disabled = false;
    $('xl-status').textContent = `${name}：${wb.SheetNames.length} 个工作表`;
    renderTabs();
    renderSheet();
  }

  function grow(dr, dc) {
    if (!wb) return;
    const ws = wb.Sheets[sheetName];
    const rg = range(ws);
    rg.e.r += dr;
    rg.e.c += dc;
    ws['!ref'] = XLSX.utils.encode_range(rg);
    renderSheet();
  }

  $('xl-file').addEventListener('change', async (ev) => {
    const f = ev.target.files[0];
    if (!f) return;
    try {
      const buf = await T.readFile(f, 'buffer');
      open(XLSX.read(buf, { type: 'array' }), f.name);
    } catch (e) {
      T.error(`无法读取 ${f.name}：${e.message}`);
    }
    ev.target.value = '';
  });
  $('xl-new').addEventListener('click', () => {
    const book = XLSX.utils.book_new();
    XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([['', '', ''], ['', '', '']]), 'Sheet1');
    open(book, 'sheet.xlsx');
  });
  $('xl-add-row').addEventListener('click', () => grow(1, 0));
  $('xl-add-col').addEventListener('click', () => grow(0, 1));
  $('xl-table').addEventListener('focusout', (ev) => {
    if (ev.target.tagName === 'TD') commit(ev.target);
  });
  $('xl-table').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && ev.target.tagName === 'TD') {
      ev.preventDefault();
      ev.target.blur();
    }
  });
  $('xl-search').addEventListener('input', search);
  $('xl-save').addEventListener('click', () => {
    if (!wb) return;
    const active = document.activeElement;
    if (active && active.tagName === 'TD') commit(active);
    const ext = (fileName.split('.').pop() || 'xlsx').toLowerCase();
    const type = ['xlsx', 'xlsm', 'xls', 'ods', 'csv'].includes(ext) ? (ext === 'xls' ? 'biff8' : ext) : 'xlsx';
    XLSX.writeFile(wb, fileName, { bookType: type });
  });
})();
