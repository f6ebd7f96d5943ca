// Shared script of the web pages: notices, stop, one reader for every streamed
// reply, Markdown answers, dark mode and the dropdown keys of the navigation bar.
(function () {
  'use strict';

  // Bulma follows the system's colour scheme once the page names no theme.
  document.documentElement.removeAttribute('data-theme');

  function errText(e) { return e && e.message ? e.message : String(e); }

  window.showError = function (message, callback) { zaruNotice('is-danger', message, callback); };
  window.showSuccess = function (message, callback, delay) { zaruNotice('is-success', message, callback, delay); };

  // Streams the user asked to stop end as "stopped", not as answered.
  var live = [];
  window.stopGEN = function () {
    live.forEach(function (s) { s.stopAsked = true; });
    // the reply is read to its end, so the request is done before the page may move on
    return fetch('/api/ai/stop_gen', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}'
    }).then(function (r) { return r.text(); }).catch(function (e) { showError('停止失败：' + errText(e)); });
  };

  // htmx raises this from the HX-Trigger reply header.
  document.body.addEventListener('showError', function (e) {
    var d = e.detail || {};
    showError(d.data !== undefined ? d.data : d.value !== undefined ? d.value : '');
  });

  function envelopeText(text, fallback) {
    try {
      var env = JSON.parse(text);
      if (env && env.data !== undefined && env.data !== null) return typeof env.data === 'string' ? env.data : JSON.stringify(env.data);
      if (env && env.msg) return env.msg;
    } catch (e) { /* not an envelope */ }
    return text || fallback;
  }
  window.zaruEnvelopeText = envelopeText;

  function stopButton() {
    var b = document.getElementById('global-stop-btn');
    if (b) b.classList.toggle('zaru-hidden', live.length === 0);
  }

  function sizeText(n) {
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }
  function formSize(fd) {
    var n = 0;
    fd.forEach(function (v) { n += typeof v === 'string' ? v.length : v.size; });
    return n;
  }

  // POSTs `body` (a FormData, or an object sent as JSON) and reads the reply
  // as a stream of JSON lines. `opts` is onContent(piece) alone or an object:
  //   onContent(piece, text)  every piece, with the text so far
  //   label                   names the item in error messages
  //   progress, status        a <progress> and a text element for the upload
  // Resolves to {ok, stopped, error, text, pieces, firstAt, lastAt}: ok when
  // the stream was read to its end without an error line.
  window.zaruStream = async function (url, body, opts) {
    if (typeof opts === 'function') opts = { onContent: opts };
    opts = opts || {};
    var label = opts.label ? opts.label + '：' : '';
    var res = { ok: false, stopped: false, error: '', text: '', pieces: 0, firstAt: 0, lastAt: 0 };
    var init = { method: 'POST' };
    if (body instanceof FormData) init.body = body;
    else { init.headers = { 'Content-Type': 'application/json' }; init.body = JSON.stringify(body || {}); }
    var setStatus = function (t) { if (opts.status) opts.status.textContent = t; };
    var upload = body instanceof FormData;
    if (upload && opts.progress) {
      // fetch cannot report how much of a body has gone; the bar runs until the reply starts.
      opts.progress.removeAttribute('value');
      opts.progress.classList.remove('is-hidden', 'zaru-hidden');
    }
    if (upload) setStatus('上传中（' + sizeText(formSize(body)) + '）…');
    var me = { stopAsked: false };
    live.push(me);
    stopButton();
    var fail = function (msg) {
      res.error = msg;
      showError(label + msg);
    };
    try {
      var resp = await fetch(url, init);
      if (opts.progress) opts.progress.value = 100;
      if (resp.status !== 200) {
        fail(envelopeText(await resp.text(), resp.status + ' ' + resp.statusText));
        setStatus('失败：' + label + res.error.split('\n')[0]);
        return res;
      }
      setStatus('处理中…');
      var reader = resp.body.getReader();
      var dec = new TextDecoder();
      var buf = '';
      var handle = function (line) {
        line = line.trim();
        if (!line) return;
        var ev;
        try { ev = JSON.parse(line); } catch (e) { fail('无法解析的回复：' + line.slice(0, 200)); return; }
        if (typeof ev.content === 'string') {
          var now = performance.now();
          if (!res.pieces) res.firstAt = now;
          res.lastAt = now;
          res.pieces++;
          res.text += ev.content;
          if (opts.onContent) opts.onContent(ev.content, res.text);
        } else if (ev.code !== undefined && ev.code !== 0) {
          fail(envelopeText(line, 'error'));
        }
      };
      for (;;) {
        var r = await reader.read();
        if (r.done) break;
        buf += dec.decode(r.value, { stream: true });
        var i;
        while ((i = buf.indexOf('\n')) >= 0) {
          handle(buf.slice(0, i));
          buf = buf.slice(i + 1);
        }
      }
      buf += dec.decode();
      handle(buf);
      res.stopped = me.stopAsked;
      res.ok = !res.error && !res.stopped;
      setStatus(res.error ? '失败：' + label + res.error.split('\n')[0] : res.stopped ? '已停止' : '完成');
      return res;
    } catch (e) {
      fail(errText(e));
      setStatus('失败：' + label + res.error);
      return res;
    } finally {
      live.splice(live.indexOf(me), 1);
      stopButton();
    }
  };

  // "n 个片段 · x 片段/秒 · m 字" for a finished stream, measured in the page.
  window.zaruStreamStats = function (res) {
    var secs = (res.lastAt - res.firstAt) / 1000;
    var rate = res.pieces > 1 && secs > 0 ? ((res.pieces - 1) / secs).toFixed(1) : '—';
    return res.pieces + ' tokens · ' + rate + ' tokens/s · ' + Array.from(res.text).length + ' 字';
  };

  // Copies `text`; plain http pages on other machines have no clipboard API.
  window.zaruCopy = function (text) {
    if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
    return new Promise(function (resolve, reject) {
      var ta = document.createElement('textarea');
      ta.value = text;
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      document.body.appendChild(ta);
      ta.select();
      var ok = false;
      try { ok = document.execCommand('copy'); } catch (e) { /* reported below */ }
      ta.remove();
      if (ok) resolve(); else reject(new Error('浏览器不允许复制'));
    });
  };

  function copyButton(getText, cls) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'button is-small is-light ' + cls;
    b.textContent = '复制';
    b.addEventListener('click', function () {
      zaruCopy(getText()).then(function () {
        b.textContent = '已复制';
        setTimeout(function () { b.textContent = '复制'; }, 1500);
      }).catch(function (e) { showError('复制失败：' + errText(e)); });
    });
    return b;
  }
  window.zaruCopyButton = copyButton;

  // Markdown: raw HTML in an answer stays text (html: false), and every
  // rendered fragment still goes through DOMPurify.
  var md = null;
  function parser() {
    if (md || !window.markdownit) return md;
    md = window.markdownit({ html: false, linkify: true, breaks: true });
    return md;
  }
  // Guessing the language tries every grammar: only once the text is final.
  function highlight(root, final) {
    if (!window.hljs) return;
    root.querySelectorAll('pre code').forEach(function (code) {
      var m = /language-([\w+#-]+)/.exec(code.className);
      try {
        if (m && hljs.getLanguage(m[1])) code.innerHTML = hljs.highlight(code.textContent, { language: m[1] }).value;
        else if (final) code.innerHTML = hljs.highlightAuto(code.textContent).value;
        else return;
        code.classList.add('hljs');
      } catch (e) { /* left plain */ }
    });
  }
  function renderInto(el, text, final) {
    var p = parser();
    if (!p || !window.DOMPurify) {
      el.textContent = text;
      return;
    }
    el.innerHTML = DOMPurify.sanitize(p.render(text), { ADD_ATTR: ['target'] });
    el.querySelectorAll('a[href]').forEach(function (a) { a.target = '_blank'; a.rel = 'noopener noreferrer'; });
    highlight(el, final);
    el.querySelectorAll('pre').forEach(function (pre) {
      pre.classList.add('zaru-code');
      pre.appendChild(copyButton(function () { return pre.querySelector('code').textContent; }, 'zaru-code-copy'));
    });
  }

  // Renders Markdown into `el` as text streams in: at most once a frame, and
  // once more at the end (flush); onDraw runs after each drawing. A long
  // answer costs more to draw each time, so drawings are spaced to take at
  // most a fifth of the page's time: a fast model never makes it sluggish.
  window.zaruMarkdown = function (el, onDraw) {
    el.classList.add('content', 'zaru-md');
    var text = '';
    var queued = false;
    var cost = 0, drawnAt = 0;
    function draw(final) {
      queued = false;
      var t0 = performance.now();
      // the source of what is drawn: rendering may regroup earlier text
      el.dataset.source = text;
      renderInto(el, text, final === true);
      if (onDraw) onDraw();
      drawnAt = performance.now();
      cost = drawnAt - t0;
    }
    return {
      set: function (t) {
        text = t;
        if (queued) return;
        queued = true;
        var wait = drawnAt + 4 * cost - performance.now();
        if (wait > 16) setTimeout(function () { requestAnimationFrame(draw); }, wait);
        else requestAnimationFrame(draw);
      },
      flush: function () { draw(true); },
      text: function () { return text; }
    };
  };

  // Dropdowns of the navigation bar: Bulma opens them while focus is inside
  // (their links are focusable); Enter moves into the menu, Escape leaves it.
  function dropdownKeys() {
    document.querySelectorAll('.navbar-item.has-dropdown > .navbar-link').forEach(function (link) {
      var item = link.parentNode;
      link.setAttribute('aria-haspopup', 'true');
      link.addEventListener('click', function (e) { e.preventDefault(); });
      link.addEventListener('keydown', function (e) {
        if (e.key !== 'Enter' && e.key !== ' ') return;
        e.preventDefault();
        var first = item.querySelector('.navbar-dropdown a');
        if (first) first.focus();
      });
      item.addEventListener('keydown', function (e) {
        if (e.key === 'Escape' && item.contains(document.activeElement)) document.activeElement.blur();
      });
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', dropdownKeys);
  else dropdownKeys();
})();
