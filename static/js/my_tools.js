// Shared by the small converter pages: post a request, read the envelope,
// show its error or hand back its data.
(function () {
  // Resolves to `data` of a successful envelope, or null after showing the error.
  window.myPost = async function (url, body, button) {
    var init = { method: 'POST' };
    if (body instanceof FormData) init.body = body;
    else { init.headers = { 'Content-Type': 'application/json' }; init.body = JSON.stringify(body); }
    if (button) button.classList.add('is-loading');
    try {
      var resp = await fetch(url, init);
      var text = await resp.text();
      var env = null;
      try { env = JSON.parse(text); } catch (e) { /* not an envelope */ }
      if (!env) { showError(text || resp.status + ' ' + resp.statusText); return null; }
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
      var data = await myPost(url, fd, go);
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
