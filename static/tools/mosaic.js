// Paints opaque strokes over a loaded image; strokes are kept as data so undo
// and clear redraw from the original picture.
(function () {
  'use strict';
  const T = window.ZTools;
  const $ = T.$;
  const canvas = $('mk-canvas');
  const ctx = canvas.getContext('2d');
  let image = null;
  let name = 'image';
  const strokes = [];
  let drawing = null;

  function redraw() {
    if (!image) return;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(image, 0, 0);
    for (const s of strokes) paint(s);
    $('mk-undo').disabled = strokes.length === 0;
    $('mk-clear').disabled = strokes.length === 0;
  }

  function paint(s) {
    ctx.strokeStyle = s.color;
    ctx.fillStyle = s.color;
    ctx.lineWidth = s.width;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    if (s.points.length === 1) {
      const [p] = s.points;
      ctx.beginPath();
      ctx.arc(p.x, p.y, s.width / 2, 0, Math.PI * 2);
      ctx.fill();
      return;
    }
    ctx.beginPath();
    ctx.moveTo(s.points[0].x, s.points[0].y);
    for (const p of s.points.slice(1)) ctx.lineTo(p.x, p.y);
    ctx.stroke();
  }

  // Pointer position in image pixels (the canvas is scaled to fit).
  function point(ev) {
    const r = canvas.getBoundingClientRect();
    return { x: ((ev.clientX - r.left) * canvas.width) / r.width, y: ((ev.clientY - r.top) * canvas.height) / r.height };
  }

  function brushWidth() {
    // The slider is in screen pixels; strokes are stored in image pixels.
    const r = canvas.getBoundingClientRect();
    const scale = r.width ? canvas.width / r.width : 1;
    return Number($('mk-width').value) * scale;
  }

  async function load(file) {
    if (!file || !file.type.startsWith('image/')) return T.error('请选择图片文件');
    const url = await T.readFile(file, 'url');
    const img = new Image();
    img.onload = () => {
      image = img;
      name = file.name.replace(/\.[^.]+$/, '') || 'image';
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      strokes.length = 0;
      redraw();
      $('mk-download').disabled = false;
      $('mk-status').textContent = `${file.name}：${img.naturalWidth} × ${img.naturalHeight}`;
    };
    img.onerror = () => T.error('无法解码这张图片');
    img.src = url;
  }

  canvas.addEventListener('pointerdown', (ev) => {
    if (!image) return;
    canvas.setPointerCapture(ev.pointerId);
    drawing = { color: $('mk-color').value, width: brushWidth(), points: [point(ev)] };
    strokes.push(drawing);
    redraw();
  });
  canvas.addEventListener('pointermove', (ev) => {
    if (!drawing) return;
    drawing.points.push(point(ev));
    redraw();
  });
  const end = () => {
    drawing = null;
  };
  canvas.addEventListener('pointerup', end);
  canvas.addEventListener('pointercancel', end);

  $('mk-file').addEventListener('change', (ev) => load(ev.target.files[0]));
  const drop = $('mk-drop');
  drop.addEventListener('dragover', (ev) => ev.preventDefault());
  drop.addEventListener('drop', (ev) => {
    ev.preventDefault();
    load(ev.dataTransfer.files[0]);
  });
  $('mk-width').addEventListener('input', () => ($('mk-width-val').textContent = `${$('mk-width').value} px`));
  $('mk-undo').addEventListener('click', () => {
    strokes.pop();
    redraw();
  });
  $('mk-clear').addEventListener('click', () => {
    strokes.length = 0;
    redraw();
  });
  $('mk-download').addEventListener('click', () => {
    canvas.toBlob((blob) => T.download(blob, `${name}-masked.png`), 'image/png');
  });
})();
