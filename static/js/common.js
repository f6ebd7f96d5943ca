// Desktop pages: notifications, clipboard keys, link interception, shortcuts,
// streamed tokens, the floating toolbar on selections and the stop button.
(function () {
  'use strict';

  var holder = document.getElementById('zaru-page');
  var PAGE = holder ? holder.getAttribute('data-page') || '' : '';
  window.zaruPage = PAGE;

  function $(id) { return document.getElementById(id); }
  function hide(el) { if (el) el.classList.add('zaru-hidden'); }
  function show(el) { if (el) el.classList.remove('zaru-hidden'); }
  function errText(e) { return e && e.message ? e.message : String(e); }

  window.showError = function (m, cb, d) { zaruNotice('is-danger', m, cb, d); };
  window.showSuccess = function (m, cb, d) { zaruNotice('is-success', m, cb, d); };

  function mod(e) { return e.metaKey || e.ctrlKey; }
  function isField(el) {
    if (!el) return false;
    if (el.tagName === 'TEXTAREA') return true;
    if (el.tagName === 'INPUT') return /^(text|search|url|email|tel|password|number|)$/i.test(el.type || '');
    return false;
  }
  function isEditable(el) { return !!(el && el.isContentEditable); }

  function fieldSelection(el) { return el.value.substring(el.selectionStart, el.selectionEnd); }
  function insertAtCaret(el, text) {
    var s = el.selectionStart, e = el.selectionEnd;
    el.value = el.value.substring(0, s) + text + el.value.substring(e);
    el.selectionStart = el.selectionEnd = s + text.length;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }

  // Clipboard keys go through the program: the web view alone cannot reach
  // the system clipboard.
  function fieldKeys(e) {
    if (!mod(e)) return;
    var el = e.currentTarget;
    var k = e.key.toLowerCase();
    if (k === 'a') {
      e.preventDefault();
      if (isField(el)) {
        el.select();
      } else {
        var r = document.createRange();
        r.selectNodeContents(el);
        var s = window.getSelection();
        s.removeAllRanges();
        s.addRange(r);
        setTimeout(offerToolbar, 20);
      }
    } else if (k === 'c' || k === 'x') {
      e.preventDefault();
      var text = isField(el) ? fieldSelection(el) : window.getSelection().toString();
      if (!text) return;
      var cut = k === 'x';
      window.muroXCopyClipboard(text).then(function () {
        if (!cut) return;
        if (isField(el)) {
          var s0 = el.selectionStart;
          el.value = el.value.substring(0, s0) + el.value.substring(el.selectionEnd);
          el.selectionStart = el.selectionEnd = s0;
          el.dispatchEvent(new Event('input', { bubbles: true }));
        } else {
          document.execCommand('delete');
        }
      }).catch(function (err) { showError((cut ? '剪切失败：' : '复制失败：') + errText(err)); });
    } else if (k === 'v') {
      e.preventDefault();
      window.muroXPasteClipboard().then(function (text) {
        text = text == null ? '' : String(text);
        if (isField(el)) insertAtCaret(el, text);
        else document.execCommand('insertText', false, text);
      }).catch(function (err) { showError('粘贴失败：' + errText(err)); });
    }
  }

  function attachFieldKeys() {
    var els = document.querySelectorAll('input, textarea, [contenteditable]');
    for (var i = 0; i < els.length; i++) {
      var el = els[i];
      if ((isField(el) || isEditable(el)) && !el.__zaruKeys) {
        el.__zaruKeys = true;
        el.addEventListener('keydown', fieldKeys);
      }
    }
  }

  function toggleShortcuts(open) {
    var m = $('shortcut-modal');
    if (m) m.classList.toggle('is-active', open);
  }

  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') { toggleShortcuts(false); return; }
    if (!mod(e)) return;
    var k = e.key.toLowerCase();
    var t = document.activeElement;
    if (k === '/') {
      e.preventDefault();
      toggleShortcuts(true);
    } else if (k === 'o') {
      e.preventDefault();
      window.muroXZaruWeb();
    } else if (k === 'k') {
      e.preventDefault();
      window.muroXCleanCache().then(function (r) {
        if (r && r.err) showError(r.err); else showSuccess('缓存已清除');
      }).catch(function (err) { showError(errText(err)); });
    } else if (k === 'c' && !isField(t) && !isEditable(t)) {
      var sel = window.getSelection().toString();
      if (sel) window.muroXCopyClipboard(sel);
    }
  });

  // Links open in the system's browser, not in this window.
  document.addEventListener('click', function (e) {
    var a = e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var href = a.getAttribute('href') || '';
    if (href.indexOf('http') !== 0) return;
    e.preventDefault();
    window.muroXExternal(href);
  });

  // Floating toolbar over a selection of at least 3 characters.
  var picked = '';
  var bar = $('floating-toolbar');
  function offerToolbar() {
    var s = window.getSelection();
    var text = s ? s.toString().trim() : '';
    if (!bar || text.length < 3 || s.rangeCount === 0) return;
    picked = text;
    var r = s.getRangeAt(0).getBoundingClientRect();
    bar.style.left = (r.left + window.scrollX + r.width / 2 - 130) + 'px';
    bar.style.top = (r.top + window.scrollY - 58) + 'px';
    show(bar);
  }
  document.addEventListener('mouseup', function (e) {
    if (bar && bar.contains(e.target)) return;
    setTimeout(offerToolbar, 10);
  });
  document.addEventListener('mousedown', function (e) {
    if (bar && !bar.contains(e.target)) hide(bar);
  });
  if (bar) {
    bar.addEventListener('click', function (e) {
      var b = e.target.closest('[data-action]');
      if (!b) return;
      var action = b.getAttribute('data-action');
      hide(bar);
      if (action === 'ft-copy') {
        window.muroXCopyClipboard(picked);
        return;
      }
      var stop = $('global-stop-btn');
      show(stop);
      window.muroXOutPutToolBar(PAGE, picked, action).catch(function (err) {
        showError(errText(err));
        hide(stop);
      });
    });
  }

  window.stopGEN = function () {
    window.muroXStop().then(function () { hide($('global-stop-btn')); })
      .catch(function (err) { showError(errText(err)); });
  };

  // Model-file choices of the settings pages: every [data-pick=KEY] button
  // fills the read-only field #pick-KEY; returns the live choices and a reset.
  window.zaruPickers = function (keys) {
    var chosen = {};
    function draw() { keys.forEach(function (k) { $('pick-' + k).value = chosen[k]; }); }
    function reset() { keys.forEach(function (k) { chosen[k] = ''; }); draw(); }
    reset();
    var buttons = document.querySelectorAll('[data-pick]');
    for (var i = 0; i < buttons.length; i++) {
      buttons[i].addEventListener('click', function (e) {
        var which = e.currentTarget.getAttribute('data-pick');
        window.muroXPickGGUF().then(function (r) {
          if (r.err) { showError(r.err); return; }
          if (!r.path) return;
          chosen[which] = r.path;
          draw();
        });
      });
    }
    return { chosen: chosen, reset: reset };
  };

  // Page switching for the sidebars.
  window.goTo = function (name) { window.muroXGoToPage(name); };

  function buildSidebars() {
    var sets = {
      main: [['zaru_ask', '咨询助手', '咨询'], ['zaru', '多语言翻译', '翻译'], ['x-model', '系统设置', '设置']],
      dev: [['zaru', 'zaru', 'zaru'], ['dev_http_client', 'Simple', 'Simple'], ['dev_sd_pic', 'Stable Diffusion', 'Pic']]
    };
    var navs = document.querySelectorAll('[data-sidebar]');
    for (var i = 0; i < navs.length; i++) {
      var nav = navs[i];
      var entries = sets[nav.getAttribute('data-sidebar')] || [];
      var toggle = document.createElement('button');
      toggle.className = 'button is-small is-white zaru-burger';
      toggle.textContent = '☰';
      toggle.addEventListener('click', function (ev) {
        var collapsed = ev.currentTarget.parentNode.classList.toggle('is-collapsed');
        // The program keeps the state: every page change is a new document.
        if (window.zaruSidebarCollapsed) window.zaruSidebarCollapsed(collapsed);
      });
      nav.appendChild(toggle);
      var ul = document.createElement('ul');
      ul.className = 'menu-list';
      entries.forEach(function (en) {
        var li = document.createElement('li');
        var a = document.createElement('a');
        if (en[0] === PAGE) a.className = 'is-active';
        var full = document.createElement('span');
        full.className = 'zaru-full';
        full.textContent = en[1];
        var short = document.createElement('span');
        short.className = 'zaru-short';
        short.textContent = en[2];
        a.appendChild(full);
        a.appendChild(short);
        a.addEventListener('click', function () { window.goTo(en[0]); });
        li.appendChild(a);
        ul.appendChild(li);
      });
      nav.appendChild(ul);
      if (window.zaruSidebarCollapsed) {
        window.zaruSidebarCollapsed(null).then(function (c) {
          for (var j = 0; j < navs.length; j++) navs[j].classList.toggle('is-collapsed', c === true);
        }).catch(function () {});
      }
      if (nav.getAttribute('data-sidebar') === 'main') {
        var hint = document.createElement('p');
        hint.className = 'zaru-hint';
        hint.innerHTML = '<span class="zaru-full">快捷键 </span><span class="tag">Ctrl /</span>';
        nav.appendChild(hint);
      }
    }
  }

  var LOOK = '.zaru-shell{display:flex;min-height:100vh}' +
    '[data-sidebar]{width:11rem;flex:none;padding:.75rem;background:#f5f6f8;border-right:1px solid #e5e7eb}' +
    '[data-sidebar].is-collapsed{width:5.5rem}[data-sidebar] .zaru-short{display:none}' +
    '[data-sidebar] .menu-list a,[data-sidebar] .tag{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}' +
    '[data-sidebar].is-collapsed .menu-list a{padding-left:.4em;padding-right:.4em;font-size:.85rem}' +
    '[data-sidebar].is-collapsed .zaru-full{display:none}[data-sidebar].is-collapsed .zaru-short{display:inline}' +
    '.zaru-hint{margin-top:1.5rem;font-size:.8rem;color:#888}.zaru-main{flex:1;padding:1.5rem;min-width:0}' +
    '#output-text{white-space:pre-wrap;word-break:break-word;max-height:50vh;overflow:auto;min-height:6rem}';

  function ready() {
    var st = document.createElement('style');
    st.textContent = LOOK;
    document.head.appendChild(st);
    buildSidebars();
    attachFieldKeys();
    var close = $('close-shortcut');
    if (close) close.addEventListener('click', function () { toggleShortcuts(false); });
    var bg = document.querySelector('#shortcut-modal .modal-background');
    if (bg) bg.addEventListener('click', function () { toggleShortcuts(false); });
    window.appendToken = function (pageSign, token) {
      if (pageSign !== PAGE) return;
      var out = $('output-text');
      if (!out) return;
      out.appendChild(document.createTextNode(token));
      out.scrollTop = out.scrollHeight;
    };
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
  else ready();
})();
