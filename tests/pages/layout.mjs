// What a reader sees of a page's text, measured from the browser's layout:
// every line of HTML text (Range.getClientRects of its text nodes) and every
// SVG <text> (its bounding box on screen) must lie inside each box around it
// up to the nearest scroll container, and no two may overlap. Runs inside the
// page (page.evaluate); returns the problems found as lines of text.
//
// A scroll container is where text may go past the edge: the reader scrolls
// it. Text inside one is compared with text outside it only where the
// container shows it. A box that clips (overflow hidden, an <svg>) is a box
// like any other: text past its edge is cut. Every <details> is opened
// first, as a reader who opens them all sees the page.
export function measureLayout({ slack, limit }) {
  for (const d of document.querySelectorAll('details')) d.open = true;
  const rectOf = new Map();
  const boxOf = (el) => {
    let r = rectOf.get(el);
    if (!r) {
      const b = el.getBoundingClientRect();
      r = { left: b.left, top: b.top, right: b.right, bottom: b.bottom };
      rectOf.set(el, r);
    }
    return r;
  };
  const styleOf = new Map();
  const style = (el) => {
    let s = styleOf.get(el);
    if (!s) styleOf.set(el, (s = getComputedStyle(el)));
    return s;
  };
  const scrolls = (el) => /auto|scroll/.test(style(el).overflowX) || /auto|scroll/.test(style(el).overflowY);
  // Inline boxes follow their text; the boxes that hold it are blocks, cells, flex items and pictures.
  const holds = (el) => el instanceof SVGSVGElement || !/^(inline|contents)$/.test(style(el).display);
  const name = (el) => {
    const cls = el.getAttribute('class');
    return el.localName + (cls ? '.' + cls.trim().split(/\s+/).join('.') : '');
  };
  const at = (r) => `(${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.right - r.left)}x${Math.round(r.bottom - r.top)})`;
  const cut = (t) => (t.length > 70 ? t.slice(0, 67) + '...' : t);

  // The boxes around an element up to its nearest scroll container, and the
  // scroll containers above it, innermost first.
  const around = (el) => {
    const boxes = [];
    const scrollers = [];
    for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
      if (scrolls(e)) {
        scrollers.push(e);
        for (let s = e.parentElement; s && s !== document.documentElement; s = s.parentElement) {
          if (scrolls(s)) scrollers.push(s);
        }
        return { boxes, scrollers };
      }
      if (holds(e)) boxes.push(e);
    }
    return { boxes, scrollers, viewport: true };
  };

  const texts = [];
  const skip = new Set(['script', 'style', 'title', 'desc', 'noscript']);
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || skip.has(parent.localName) || parent.closest('svg') || !node.data.trim()) continue;
    if (!parent.checkVisibility({ visibilityProperty: true })) continue;
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
    if (!rects.length) continue;
    const where = around(parent);
    for (const r of rects) {
      texts.push({ text: node.data.trim().replace(/\s+/g, ' '), owner: node, ...where,
                   rect: { left: r.left, top: r.top, right: r.right, bottom: r.bottom } });
    }
  }
  for (const t of document.querySelectorAll('svg text')) {
    if (t.closest('defs, clipPath, mask, pattern, symbol') || !t.textContent.trim()) continue;
    if (!t.checkVisibility({ visibilityProperty: true })) continue;
    const b = t.getBoundingClientRect();
    if (b.width <= 0.5 || b.height <= 0.5) continue;
    texts.push({ text: t.textContent.trim(), owner: t, ...around(t.parentElement),
                 rect: { left: b.left, top: b.top, right: b.right, bottom: b.bottom } });
  }

  const overflows = [];
  const viewport = { left: 0, top: -Infinity, right: document.documentElement.clientWidth, bottom: Infinity };
  for (const t of texts) {
    const r = t.rect;
    const boxes = t.boxes.map((e) => [name(e), boxOf(e)]);
    if (t.viewport) boxes.push(['the window', viewport]);
    for (const [box, b] of boxes) {
      if (r.left < b.left - slack || r.right > b.right + slack || r.top < b.top - slack || r.bottom > b.bottom + slack) {
        overflows.push(`"${cut(t.text)}" ${at(r)} overflows its ${box} ${at(b)}`);
        break;
      }
    }
  }

  // The part of a text another text can meet: cut to each scroll container
  // the other is not inside.
  const seen = (t, other) => {
    let r = t.rect;
    for (const s of t.scrollers) {
      if (other.scrollers.includes(s)) break;
      const b = boxOf(s);
      r = { left: Math.max(r.left, b.left), top: Math.max(r.top, b.top),
            right: Math.min(r.right, b.right), bottom: Math.min(r.bottom, b.bottom) };
    }
    return r;
  };
  const meet = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > slack &&
                         Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > slack;
  // A sweep down the page: each text against those whose bottom is below its top.
  const overlaps = [];
  const order = texts.slice().sort((a, b) => a.rect.top - b.rect.top);
  let active = [];
  for (const t of order) {
    active = active.filter((o) => o.rect.bottom - slack > t.rect.top);
    for (const o of active) {
      if (o.owner === t.owner || !meet(o.rect, t.rect)) continue;
      if (!meet(seen(o, t), seen(t, o))) continue;
      overlaps.push(`"${cut(o.text)}" ${at(o.rect)} overlaps "${cut(t.text)}" ${at(t.rect)}`);
    }
    active.push(t);
  }

  const report = (kind, list) => list.slice(0, limit).map((l) => `${kind}: ${l}`)
    .concat(list.length > limit ? [`${kind}: ... and ${list.length - limit} more`] : []);
  return { texts: texts.length, problems: [...report('overflow', overflows), ...report('overlap', overlaps)] };
}
