// Small helpers shared by the in-browser tool pages.
(function () {
  'use strict';
  const notify = (msg, ok) => {
    const fn = ok ? window.showSuccess : window.showError;
    if (typeof fn === 'function') fn(msg);
    else (ok ? console.info : console.warn)(msg);
  };
  window.ZTools = {
    error: (msg) => notify(msg, false),
    success: (msg) => notify(msg, true),
    $: (id) => document.getElementById(id),
    // Offers `blob` as a download named `name`.
    download(blob, name) {
      const url = URL.createObjectURL(blob);
      const a = document.createElement('a');
      a.href = url;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    },
    async copy(text) {
      try {
        await navigator.clipboard.writeText(text);
      } catch (e) {
        // Clipboard API needs a secure context; fall back to a selection copy.
        const ta = document.createElement('textarea');
        ta.value = text;
        document.body.appendChild(ta);
        ta.select();
        document.execCommand('copy');
        ta.remove();
      }
      notify('已复制', true);
    },
    readFile(file, as) {
      return new Promise((resolve, reject) => {
        const r = new FileReader();
        r.onload = () => resolve(r.result);
        r.onerror = () => reject(r.error);
        if (as === 'buffer') r.readAsArrayBuffer(file);
        else if (as === 'url') r.readAsDataURL(file);
        else r.readAsText(file);
      });
    },
    escapeHTML(s) {
      return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
    },
  };
})();
