// Shared by the image and PDF tool pages: uploads with a progress bar, JSON
// line streams read as they arrive, envelope errors shown with showError.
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

  // The layout's stop button stays visible while a stream runs.
  function stopButton(show) {
    var b = document.getElementById('global-stop-btn');
    if (b) b.classList.toggle('zaru-hidden', !show);
  }

  // Posts `form` to `url`. opts: progress (a <progress>), status (an element
  // for short texts), stream (true for JSON-line replies), onContent(piece),
  // onResult(envelope data), onEnd(ok).
  function post(url, form, opts) {
    var xhr = new XMLHttpRequest();
    var seen = 0;
    var rest = '';
    var failed = false;
    var setStatus = function (t) { if (opts.status) opts.status.textContent = t; };

    function takeLines(final) {
      var text = xhr.responseText || '';
      rest += text.substring(seen);
      seen = text.length;
      var lines = rest.split('\n');
      rest = final ? '' : lines.pop();
      lines.forEach(function (line) {
        if (!line.trim()) return;
        var obj = envelopeData(line);
        if (!obj) return;
        if (typeof obj.content === 'string') opts.onContent && opts.onContent(obj.content);
        else if (obj.code !== undefined && obj.code !== 0) { failed = true; notifyError(String(obj.data)); }
      });
    }

    var end = function (ok) {
      if (opts.stream) stopButton(false);
      opts.onEnd && opts.onEnd(ok);
    };
    xhr.open('POST', url);
    if (opts.stream) stopButton(true);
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
      setStatus(opts.stream ? '处理中…' : '转换中…');
    };
    xhr.onprogress = function () {
      if (opts.stream && xhr.status === 200) takeLines(false);
    };
    xhr.onload = function () {
      if (xhr.status !== 200) {
        var env = envelopeData(xhr.responseText);
        notifyError(env ? String(env.data) : ('HTTP ' + xhr.status));
        setStatus('失败');
        end(false);
        return;
      }
      if (opts.stream) {
        takeLines(true);
        setStatus(failed ? '完成（有错误）' : '完成');
        end(!failed);
        return;
      }
      var env2 = envelopeData(xhr.responseText);
      if (!env2 || env2.code !== 0) {
        notifyError(env2 ? String(env2.data) : '无法解析服务器回复');
        setStatus('失败');
        end(false);
        return;
      }
      setStatus('完成');
      opts.onResult && opts.onResult(env2.data);
      end(true);
    };
    xhr.onerror = function () {
      notifyError('网络错误');
      setStatus('失败');
      end(false);
    };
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

  window.MediaTools = { post: post, showDownload: showDownload };
})();
