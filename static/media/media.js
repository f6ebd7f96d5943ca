// Shared by the image and PDF tool pages: uploads with a progress bar, JSON
// line streams read as they arrive (zaruStream), envelope errors shown with
// showError.
(function () {
  function notifyError(msg) {
    if (typeof window.showError === 'function') window.showError(msg);
    else alert(msg);
  }

  function envelopeData(text) {
    try {
      var env = JSON.parse(text);
      if (env && typeof env === 'object') return env;
    } catch (e) {}
    return null;
  }

  function fileNames(form) {
    var names = [];
    form.forEach(function (v) { if (typeof v !== 'string' && v.name) names.push(v.name); });
    return names.join('、');
  }

  // Posts `form` to `url`. opts: progress (a <progress>), status (an element
  // for short texts), stream (true for JSON-line replies, read by zaruStream
  // like every other page's), onContent(piece, text), onResult(envelope data),
  // onEnd(ok). Errors name the uploaded files.
  function post(url, form, opts) {
    var label = fileNames(form);
    if (opts.stream) {
      return zaruStream(url, form, {
        label: label, progress: opts.progress, status: opts.status, onContent: opts.onContent
      }).then(function (res) {
        if (opts.onEnd) opts.onEnd(res.ok, res);
        return res;
      });
    }
    // An envelope reply: XHR, which can tell how much of the upload has gone.
    var xhr = new XMLHttpRequest();
    var setStatus = function (t) { if (opts.status) opts.status.textContent = t; };
    var fail = function (msg) {
      notifyError((label ? label + '：' : '') + msg);
      setStatus('失败：' + (label ? label + '：' : '') + String(msg).split('\n')[0]);
      opts.onEnd && opts.onEnd(false);
    };
    xhr.open('POST', url);
    if (opts.progress) {
      opts.progress.value = 0;
      opts.progress.classList.remove('is-hidden');
    }
    xhr.upload.onprogress = function (e) {
      if (!e.lengthComputable) return;
      var pct = Math.round((e.loaded / e.total) * 100);
      if (opts.progress) opts.progress.value = pct;
      setStatus('上传中 ' + pct + '%');
    };
    xhr.upload.onload = function () {
      if (opts.progress) opts.progress.value = 100;
      setStatus('转换中…');
    };
    xhr.onload = function () {
      var env = envelopeData(xhr.responseText);
      if (xhr.status !== 200) return fail(env ? String(env.data) : ('HTTP ' + xhr.status));
      if (!env || env.code !== 0) return fail(env ? String(env.data) : '无法解析服务器回复');
      setStatus('完成');
      opts.onResult && opts.onResult(env.data);
      opts.onEnd && opts.onEnd(true);
    };
    xhr.onerror = function () { fail('网络错误'); };
    xhr.send(form);
    return xhr;
  }

  // Shows a download link for a Download record.
  function showDownload(link, data) {
    if (!data || !data.downloadUrl) {
      notifyError('没有生成文件');
      return;
    }
    link.href = data.downloadUrl;
    var name = data.downloadName || data.downloadUrl.split('/').pop();
    link.setAttribute('download', name);
    link.textContent = '下载 ' + name;
    link.classList.remove('is-hidden');
  }

  // The question pages (image, PDF): the answer is drawn as Markdown in
  // #output while it streams; its figures and a copy button go to #answer-bar.
  var view = null;
  function ask(url, form, button) {
    var out = document.getElementById('output'), bar = document.getElementById('answer-bar');
    if (!view) {
      view = zaruMarkdown(out);
      bar.appendChild(zaruCopyButton(function () { return view.text(); }, 'answer-copy'));
    }
    view.set('');
    view.flush();
    bar.classList.add('zaru-hidden');
    button.classList.add('is-loading');
    return post(url, form, {
      stream: true,
      progress: document.getElementById('upload-progress'),
      status: document.getElementById('status'),
      onContent: function (piece, text) { view.set(text); },
      onEnd: function (ok, res) {
        view.flush();
        button.classList.remove('is-loading');
        document.getElementById('answer-stats').textContent = zaruStreamStats(res);
        bar.classList.toggle('zaru-hidden', !res.text);
      }
    });
  }

  window.MediaTools = { post: post, showDownload: showDownload, ask: ask };
})();
