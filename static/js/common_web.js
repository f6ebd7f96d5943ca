// Shared script of the web pages: notifications, stop, streamed replies, the chat box.
(function () {
  function notice(kind, message, callback, delay) {
    var box = document.getElementById('notificationContainer');
    if (!box) return;
    var n = document.createElement('div');
    n.className = 'notification is-light ' + kind;
    var close = document.createElement('button');
    close.className = 'delete';
    close.addEventListener('click', function () { n.remove(); });
    var text = document.createElement('span');
    text.textContent = String(message);
    n.appendChild(close);
    n.appendChild(text);
    box.appendChild(n);
    setTimeout(function () {
      n.remove();
      if (typeof callback === 'function') callback();
    }, delay);
  }
  window.showError = function (message, callback, delay = 3000) { notice('is-danger', message, callback, delay); };
  window.showSuccess = function (message, callback, delay = 3000) { notice('is-success', message, callback, delay); };

  window.stopGEN = function () {
    return fetch('/api/ai/stop_gen', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}'
    }).catch(function (e) { showError(e.message || String(e)); });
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

  var running = 0;
  function stopButton(delta) {
    running += delta;
    var b = document.getElementById('global-stop-btn');
    if (b) b.classList.toggle('zaru-hidden', running <= 0);
  }

  // POSTs `body` (a FormData, or an object sent as JSON) and calls onContent
  // with each streamed piece as it arrives. Non-200 replies are shown with
  // showError. Resolves to true when a stream was read to its end.
  window.zaruStream = async function (url, body, onContent) {
    var init = { method: 'POST' };
    if (body instanceof FormData) init.body = body;
    else { init.headers = { 'Content-Type': 'application/json' }; init.body = JSON.stringify(body || {}); }
    stopButton(1);
    try {
      var resp = await fetch(url, init);
      if (resp.status !== 200) {
        showError(envelopeText(await resp.text(), resp.status + ' ' + resp.statusText));
        return false;
      }
      var reader = resp.body.getReader();
      var dec = new TextDecoder();
      var buf = '';
      var handle = function (line) {
        line = line.trim();
        if (!line) return;
        var ev;
        try { ev = JSON.parse(line); } catch (e) { return; }
        if (typeof ev.content === 'string') onContent(ev.content);
        else if (ev.code !== undefined && ev.code !== 0) showError(envelopeText(line, 'error'));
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
      return true;
    } catch (e) {
      showError(e.message || String(e));
      return false;
    } finally {
      stopButton(-1);
    }
  };

  // The chat box of index.html and zero.html: #chat-log, #chat-input, #chat-send.
  window.zaruChat = function (endpoint) {
    var log = document.getElementById('chat-log');
    var input = document.getElementById('chat-input');
    var send = document.getElementById('chat-send');
    var history = [];
    var busy = false;
    function line(prefix, text, cls) {
      var p = document.createElement('div');
      p.className = 'zaru-stream box ' + cls;
      var who = document.createElement('span');
      who.textContent = prefix;
      var body = document.createElement('span');
      body.className = 'chat-text';
      body.textContent = text;
      p.appendChild(who);
      p.appendChild(body);
      log.appendChild(p);
      p.scrollIntoView({ block: 'end' });
      return body;
    }
    async function ask() {
      var q = input.value.trim();
      if (!q || busy) return;
      busy = true;
      send.classList.add('is-loading');
      input.value = '';
      line('🧑: ', q, 'chat-user');
      var out = line('🤖️: ', '', 'chat-answer');
      var answer = '';
      var more = history.slice();
      await zaruStream(endpoint, { message: q, more: more }, function (piece) {
        answer += piece;
        out.textContent = answer;
      });
      history.push({ role: 'user', content: q }, { role: 'assistant', content: answer });
      busy = false;
      send.classList.remove('is-loading');
    }
    send.addEventListener('click', ask);
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); ask(); }
    });
  };
})();
