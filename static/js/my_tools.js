// Shared by the small converter pages: post a request, read the envelope,
// show its error or hand back its data.
(function () {
  // Sends a FormData with XHR, which can tell how much of it has gone: a
  // progress bar under `button` follows the upload. Resolves to {status, text}.
  function upload(url, form, button) {
    var bar = null;
    if (button) {
      bar = document.createElement('progress');
      bar.className = 'progress is-small is-info mt-2 my-upload-progress';
      bar.max = 100;
      bar.value = 0;
      var host = button.closest('.buttons, .field, .control') || button;
      host.insertAdjacentElement('afterend', bar);
    }
    return new Promise(function (resolve, reject) {
      var xhr = new XMLHttpRequest();
      xhr.open('POST', url);
      xhr.upload.onprogress = function (e) {
        if (bar && e.lengthComputable) bar.value = Math.round((e.loaded / e.total) * 100);
      };
      xhr.onload = function () { resolve({ status: xhr.status, statusText: xhr.statusText, text: xhr.responseText }); };
      xhr.onerror = function () { reject(new Error('网络错误')); };
      xhr.send(form);
    }).finally(function () { if (bar) bar.remove(); });
  }

  // Resolves to `data` of a successful envelope, or null after showing the
  // error (after `label`, the item that failed, when given).
  window.myPost = async function (url, body, button, label) {
    var showError = function (m) { window.showError((label ? label + '：' : '') + m); };
    if (button) button.classList.add('is-loading');
    try {
      var reply;
      if (body instanceof FormData) {
        reply = await upload(url, body, button);
      } else {
        var resp = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        reply = { status: resp.status, statusText: resp.statusText, text: await resp.text() };
      }
      var text = reply.text;
      var env = null;
      try { env = JSON.parse(text); } catch (e) { /* not an envelope */ }
      if (!env) { showError(text || reply.status + ' ' + reply.statusText); return null; }
      if (env.code !== 0) {
        showError(typeof env.data === 'string' ? env.data : env.msg);
        return null;
      }
      return env.data === undefined ? {} : env.data;
    } catch (e) {
      showError(e.message || String(e));
      return null;
    } finally {
      if (button) button.classList.remove('is-loading');
    }
  };

  // Shows a download address in `box`: a link, and for media a preview.
  window.myShowDownload = function (box, data, preview) {
    box.textContent = '';
    var url = data.downloadUrl;
    if (preview) {
      var el = document.createElement(preview);
      el.src = url;
      if (preview === 'video') { el.controls = true; el.loop = true; }
      el.style.maxWidth = '100%';
      box.appendChild(el);
    }
    var p = document.createElement('p');
    var a = document.createElement('a');
    a.href = url;
    a.setAttribute('download', data.downloadName || url.split('/').pop());
    a.textContent = '下载 ' + (data.downloadName || url.split('/').pop());
    p.appendChild(a);
    box.appendChild(p);
    box.classList.remove('zaru-hidden');
  };

  // Wires a file input `<id>-file` and button `<id>-go`: the chosen file (and
  // `fields()`) go to `url` as part "file"; the download lands in `<id>-result`.
  window.myUploadConvert = function (id, url, missing, preview, fields) {
    var file = document.getElementById(id + '-file'), go = document.getElementById(id + '-go');
    myFileName(file, document.getElementById(id + '-file-name'));
    go.addEventListener('click', async function () {
      if (!file.files.length) { showError(missing); return; }
      var fd = new FormData();
      fd.append('file', file.files[0]);
      var extra = fields ? fields() : {};
      Object.keys(extra).forEach(function (k) { fd.append(k, extra[k]); });
      var data = await myPost(url, fd, go, file.files[0].name);
      if (data) myShowDownload(document.getElementById(id + '-result'), data, preview);
    });
  };

  // Keeps the name of the chosen file beside a Bulma file input.
  window.myFileName = function (input, label) {
    input.addEventListener('change', function () {
      label.textContent = input.files.length ? input.files[0].name : '';
    });
  };
})();
