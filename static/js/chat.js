// The chat box of index.html and zero.html: conversations kept in this
// browser (IndexedDB), answers drawn as Markdown while they stream, and only
// finished turns sent back as history.
(function () {
  'use strict';

  var DB = 'zaru-chat', STORE = 'conversations';

  // The conversation store; every call resolves, falling back to memory when
  // the browser refuses IndexedDB (the error is shown once).
  function openStore() {
    var memory = {};
    var dbp = new Promise(function (resolve) {
      if (!window.indexedDB) { resolve(null); return; }
      var req = indexedDB.open(DB, 1);
      req.onupgradeneeded = function () { req.result.createObjectStore(STORE, { keyPath: 'id' }); };
      req.onsuccess = function () { resolve(req.result); };
      req.onerror = function () { resolve(null); };
    }).then(function (db) {
      if (!db) showError('浏览器不允许保存对话：刷新后对话会丢失');
      return db;
    });
    function run(mode, fn) {
      return dbp.then(function (db) {
        if (!db) { var o = fn(null); return o && o.result !== undefined ? o.result : o; }
        return new Promise(function (resolve, reject) {
          var tx = db.transaction(STORE, mode);
          var out = fn(tx.objectStore(STORE));
          tx.oncomplete = function () { resolve(out && out.result !== undefined ? out.result : out); };
          tx.onerror = function () { reject(tx.error); };
          tx.onabort = function () { reject(tx.error); };
        });
      }).catch(function (e) {
        showError('保存对话失败：' + (e && e.message ? e.message : String(e)));
      });
    }
    return {
      all: function (page) {
        return run('readonly', function (s) {
          if (!s) return { result: Object.values(memory) };
          return s.getAll();
        }).then(function (list) {
          return (list || []).filter(function (c) { return c.page === page; })
            .sort(function (a, b) { return b.updated - a.updated; });
        });
      },
      put: function (c) {
        return run('readwrite', function (s) { if (s) s.put(c); else memory[c.id] = c; });
      },
      remove: function (id) {
        return run('readwrite', function (s) { if (s) s.delete(id); else delete memory[id]; });
      }
    };
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function button(text, cls, onClick) {
    var b = el('button', 'button is-small is-light ' + (cls || ''), text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }
  function titleOf(q) {
    var t = Array.from(q.replace(/\s+/g, ' ').trim());
    return t.length > 40 ? t.slice(0, 40).join('') + '…' : t.join('');
  }

  window.zaruChat = function (endpoint) {
    var log = document.getElementById('chat-log');
    var input = document.getElementById('chat-input');
    var send = document.getElementById('chat-send');
    var list = document.getElementById('chat-list');
    var editNote = document.getElementById('chat-editing');
    var store = openStore();
    var convs = [];
    var conv = null;
    var busy = false;
    var editAt = -1;

    // Follow the stream unless the reader scrolled up.
    var follow = true;
    function nearBottom() { return window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 48; }
    window.addEventListener('scroll', function () { follow = nearBottom(); }, { passive: true });
    function keepDown() { if (follow) window.scrollTo(0, document.documentElement.scrollHeight); }

    function fresh() {
      return { id: Date.now().toString(36) + Math.random().toString(36).slice(2, 8), page: endpoint, title: '新对话',
        renamed: false, created: Date.now(), updated: Date.now(), turns: [] };
    }

    function drawList() {
      list.textContent = '';
      var shown = convs.slice();
      if (conv && shown.indexOf(conv) < 0) shown.unshift(conv);
      shown.forEach(function (c) {
        var o = el('option', '', c.title);
        o.value = c.id;
        o.selected = c === conv;
        list.appendChild(o);
      });
    }

    function userBox(q, i) {
      var box = el('div', 'zaru-stream box chat-user');
      box.appendChild(el('span', '', '🧑: '));
      box.appendChild(el('span', 'chat-text', q));
      log.appendChild(box);
      if (i >= 0) {
        var bar = el('div', 'zaru-answer-bar zaru-user-bar');
        bar.appendChild(button('编辑', 'chat-edit', function () { startEdit(i); }));
        log.appendChild(bar);
      }
      return box;
    }
    function answerBox() {
      var box = el('div', 'box chat-answer');
      box.appendChild(el('span', '', '🤖️: '));
      var body = el('div', 'chat-text');
      box.appendChild(body);
      log.appendChild(box);
      return { box: box, md: zaruMarkdown(body, keepDown) };
    }
    function answerBar(box, turn, last) {
      var bar = el('div', 'zaru-answer-bar');
      bar.appendChild(el('span', 'zaru-stats', turn.stats || ''));
      bar.appendChild(zaruCopyButton(function () { return turn.a; }, 'chat-copy'));
      if (last) bar.appendChild(button('重新生成', 'chat-regenerate', regenerate));
      box.appendChild(bar);
    }

    function drawConv() {
      log.textContent = '';
      if (!conv) return;
      conv.turns.forEach(function (t, i) {
        userBox(t.q, i);
        var a = answerBox();
        a.md.set(t.a);
        a.md.flush();
        answerBar(a.box, t, i === conv.turns.length - 1);
      });
    }

    function open(c) {
      conv = c;
      editAt = -1;
      editNote.classList.add('zaru-hidden');
      drawList();
      drawConv();
    }

    function save() {
      conv.updated = Date.now();
      if (convs.indexOf(conv) < 0) convs.unshift(conv);
      drawList();
      return store.put(conv);
    }

    function startEdit(i) {
      if (busy) return;
      editAt = i;
      input.value = conv.turns[i].q;
      editNote.textContent = '正在编辑第 ' + (i + 1) + ' 个问题：发送后，它之后的对话会被替换。';
      editNote.appendChild(button('取消', 'ml-2', function () {
        editAt = -1;
        editNote.classList.add('zaru-hidden');
      }));
      editNote.classList.remove('zaru-hidden');
      input.focus();
    }

    function regenerate() {
      if (busy || !conv.turns.length) return;
      var last = conv.turns[conv.turns.length - 1];
      run(last.q, conv.turns.length - 1);
    }

    // Asks `q` with the finished turns before `at` as history; the turn is
    // kept only when its answer came to an end with some text.
    async function run(q, at) {
      busy = true;
      send.classList.add('is-loading');
      var turns = conv.turns.slice(0, at);
      var history = [];
      turns.forEach(function (t) {
        history.push({ role: 'user', content: t.q }, { role: 'assistant', content: t.a });
      });
      conv.turns = turns;
      drawConv();
      userBox(q, -1);
      var a = answerBox();
      follow = true;
      keepDown();
      var res = await zaruStream(endpoint, { message: q, more: history }, {
        onContent: function (piece, text) { a.md.set(text); }
      });
      a.md.flush();
      var text = res.text;
      if (res.ok && text.trim()) {
        var turn = { q: q, a: text, stats: zaruStreamStats(res) };
        conv.turns.push(turn);
        if (!conv.renamed && conv.turns.length === 1) conv.title = titleOf(q);
        await save();
        drawConv();
      } else {
        // Nothing of this turn goes into the history: the question comes back to the box.
        a.box.classList.add('is-failed');
        var why = res.stopped ? '已停止' : res.error ? '回答失败：' + res.error.split('\n')[0] : '没有得到回答';
        a.box.appendChild(el('p', 'zaru-mark chat-mark ' + (res.stopped ? 'has-text-warning-dark' : 'has-text-danger'),
          why + '（本轮未计入对话，问题已放回输入框）'));
        if (!input.value.trim()) input.value = q;
        if (conv.turns.length) save();
      }
      busy = false;
      send.classList.remove('is-loading');
    }

    function ask() {
      var q = input.value.trim();
      if (!q || busy) return;
      var at = conv.turns.length;
      if (editAt >= 0) {
        at = editAt;
        editAt = -1;
        editNote.classList.add('zaru-hidden');
      }
      input.value = '';
      run(q, at);
    }

    send.addEventListener('click', ask);
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); ask(); }
    });
    list.addEventListener('change', function () {
      if (busy) { drawList(); return; }
      var c = convs.filter(function (x) { return x.id === list.value; })[0];
      if (c) open(c);
    });
    document.getElementById('chat-new').addEventListener('click', function () {
      if (busy) return;
      open(fresh());
      input.focus();
    });
    document.getElementById('chat-rename').addEventListener('click', function () {
      if (busy || !conv) return;
      var t = window.prompt('对话名称', conv.title);
      if (t === null || !t.trim()) return;
      conv.title = t.trim();
      conv.renamed = true;
      if (conv.turns.length || convs.indexOf(conv) >= 0) save(); else drawList();
    });
    document.getElementById('chat-delete').addEventListener('click', function () {
      if (busy || !conv) return;
      if (!window.confirm('删除对话「' + conv.title + '」？')) return;
      var gone = conv;
      convs = convs.filter(function (c) { return c !== gone; });
      store.remove(gone.id);
      open(convs[0] || fresh());
    });

    store.all(endpoint).then(function (found) {
      convs = found;
      open(convs[0] || fresh());
    });
  };
})();
