// Notices of every page, web and desktop: errors stay until dismissed and show
// their first line, with the rest folded below it under 详情; other notices
// go after `delay` ms (3 s unless given).
(function () {
  'use strict';

  window.zaruNotice = function (kind, message, callback, delay) {
    var box = document.getElementById('notificationContainer') || document.body;
    var text = message == null ? '' : String(message);
    var n = document.createElement('div');
    n.className = 'notification is-light ' + kind;
    var close = document.createElement('button');
    close.className = 'delete';
    close.setAttribute('aria-label', '关闭');
    var nl = text.indexOf('\n');
    var first = document.createElement('span');
    first.className = 'zaru-notice-first';
    first.textContent = nl < 0 ? text : text.slice(0, nl);
    n.appendChild(close);
    n.appendChild(first);
    if (nl >= 0 && text.slice(nl + 1).trim()) {
      var more = document.createElement('details');
      var sum = document.createElement('summary');
      sum.textContent = '详情';
      var pre = document.createElement('pre');
      pre.className = 'zaru-notice-rest';
      pre.textContent = text.slice(nl + 1);
      more.appendChild(sum);
      more.appendChild(pre);
      n.appendChild(more);
    }
    box.appendChild(n);
    var gone = false;
    function remove() {
      if (gone) return;
      gone = true;
      n.remove();
      if (typeof callback === 'function') callback();
    }
    close.addEventListener('click', remove);
    if (kind !== 'is-danger') setTimeout(remove, typeof delay === 'number' ? delay : 3000);
  };
})();
