// Cover picture maker: lays the text out line by line on a canvas, colours
// the keywords, fits the font size to the picture and exports WebP.
(function () {
  'use strict';
  const T = window.ZTools;
  const $ = T.$;
  const canvas = $('cv-canvas');
  const ctx = canvas.getContext('2d');
  // Font stacks of CJK faces commonly installed; the browser picks the first present.
  const FONTS = {
    sans: '"Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", "WenQuanYi Micro Hei", sans-serif',
    serif: '"Noto Serif CJK SC", "Source Han Serif SC", "Songti SC", SimSun, serif',
    kai: '"AR PL UKai CN", KaiTi, STKaiti, "Kaiti SC", serif',
    round: '"Yuanti SC", "YouYuan", "Noto Sans CJK SC", sans-serif',
  };

  function settings() {
    const [w, h] = $('cv-size').value.split('x').map(Number);
    return {
      w,
      h,
      lines: $('cv-text').value.split('\n'),
      keywords: $('cv-keywords')
        .value.split(/[,，]/)
        .map((k) => k.trim())
        .filter(Boolean),
      font: FONTS[$('cv-font').value],
      align: $('cv-align').value,
      spacing: Number($('cv-spacing').value),
      fit: $('cv-fit').checked,
      size: Number($('cv-fontsize').value),
      bg: $('cv-bg').value,
      fg: $('cv-fg').value,
      hl: $('cv-hl').value,
    };
  }

  // Splits a line into runs, marking the parts that are keywords.
  function runs(line, keywords) {
    const out = [];
    let i = 0;
    while (i < line.length) {
      let hit = '';
      for (const k of keywords) if (line.startsWith(k, i) && k.length > hit.length) hit = k;
      if (hit) {
        out.push({ text: hit, hl: true });
        i += hit.length;
      } else {
        if (out.length && !out[out.length - 1].hl) out[out.length - 1].text += line[i];
        else out.push({ text: line[i], hl: false });
        i++;
      }
    }
    return out;
  }

  function fontAt(s, px) {
    return `bold ${px}px ${s.font}`;
  }

  function widest(s, px) {
    ctx.font = fontAt(s, px);
    return Math.max(...s.lines.map((l) => ctx.measureText(l).width), 0);
  }

  // The largest size at which every line fits inside the margins.
  function fitSize(s) {
    const maxW = s.w * 0.86;
    const maxH = s.h * 0.8;
    let lo = 8;
    let hi = 400;
    while (hi - lo > 1) {
      const mid = Math.floor((lo + hi) / 2);
      const height = mid * (1 + (s.lines.length - 1) * s.spacing);
      if (widest(s, mid) <= maxW && height <= maxH) lo = mid;
      else hi = mid;
    }
    return lo;
  }

  function draw() {
    const s = settings();
    canvas.width = s.w;
    canvas.height = s.h;
    const px = s.fit ? fitSize(s) : s.size;
    if (s.fit) {
      $('cv-fontsize').value = px;
    }
    $('cv-fontsize-val').textContent = px;
    $('cv-fontsize').disabled = s.fit;
    $('cv-spacing-val').textContent = s.spacing.toFixed(2);
    ctx.fillStyle = s.bg;
    ctx.fillRect(0, 0, s.w, s.h);
    ctx.font = fontAt(s, px);
    ctx.textBaseline = 'middle';
    const lineH = px * s.spacing;
    const total = px + (s.lines.length - 1) * lineH;
    let y = (s.h - total) / 2 + px / 2;
    const margin = s.w * 0.07;
    for (const line of s.lines) {
      const width = ctx.measureText(line).width;
      let x = s.align === 'left' ? margin : s.align === 'right' ? s.w - margin - width : (s.w - width) / 2;
      for (const r of runs(line, s.keywords)) {
        const rw = ctx.measureText(r.text).width;
        if (r.hl) {
          // A marker band under the keyword, then the keyword in the band's contrast.
          ctx.fillStyle = s.hl;
          ctx.fillRect(x - px * 0.05, y - px * 0.55, rw + px * 0.1, px * 1.1);
          ctx.fillStyle = s.bg;
        } else {
          ctx.fillStyle = s.fg;
        }
        ctx.textAlign = 'left';
        ctx.fillText(r.text, x, y);
        x += rw;
      }
      y += lineH;
    }
    $('cv-status').textContent = `${s.w} × ${s.h}，字号 ${px}px`;
  }

  document.querySelectorAll('input, select, textarea').forEach((el) => {
    el.addEventListener('input', draw);
    el.addEventListener('change', draw);
  });
  $('cv-export').addEventListener('click', () => {
    canvas.toBlob(
      (blob) => {
        if (!blob) return T.error('此浏览器不能导出 WebP');
        T.download(blob, 'cover.webp');
      },
      'image/webp',
      0.92,
    );
  });
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(draw);
  draw();
})();
