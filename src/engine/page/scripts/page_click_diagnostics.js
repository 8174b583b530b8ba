// The pagination box as a click left it, for the log of a page change that was not confirmed:
// the box holding the target number (else the first box), its number controls and its
// current-page marker. Argument: {target}.
function pageClickDiagnostics(arg) {
  const target = Number(arg && arg.target);
  const wanted = String(target);
  const clean = (text) => String(text || '').replace(/\s+/g, ' ').trim();
  const CONTROLS = 'a, button, span, strong, em';
  const boxes = Array.from(document.querySelectorAll(
    '[class*="pagination_num__"], [class*="pagination_pagination__"]'));
  const box = boxes.find((candidate) =>
    Array.from(candidate.querySelectorAll(CONTROLS)).some((node) => clean(node.textContent) === wanted)) ||
    boxes[0] || null;
  const visible = (element) => {
    const rect = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    return rect.width > 0 && rect.height > 0 && style.display !== 'none' && style.visibility !== 'hidden' &&
      style.opacity !== '0';
  };
  const controls = [];
  let marker = null;
  let markerText = '';
  if (box) {
    for (const node of box.querySelectorAll(CONTROLS)) {
      const text = clean(node.innerText) || clean(node.textContent);
      if (!/^\d{1,2}$/.test(text)) continue;
      const n = Number(text);
      if (n < 1 || n > 10) continue;
      const rect = node.getBoundingClientRect();
      const style = getComputedStyle(node);
      controls.push({
        n,
        tag: node.tagName.toLowerCase(),
        className: String(node.getAttribute('class') || ''),
        href: String(node.getAttribute('href') || ''),
        ariaCurrent: String(node.getAttribute('aria-current') || ''),
        ariaSelected: String(node.getAttribute('aria-selected') || ''),
        disabled: !!node.disabled || node.getAttribute('aria-disabled') === 'true',
        visible: visible(node),
        x: Math.round(rect.x), y: Math.round(rect.y), w: Math.round(rect.width), h: Math.round(rect.height),
        pointerEvents: style.pointerEvents,
        cursor: style.cursor
      });
    }
    for (const element of [box, ...box.querySelectorAll('*')]) {
      if (!visible(element)) continue;
      const text = clean(element.innerText) || clean(element.textContent);
      if (!text || text.length > 45) continue;
      const labelled = text.match(/현재\s*페이지\s*(\d{1,2})/) || text.match(/(\d{1,2})\s*현재\s*페이지/);
      if (labelled) {
        marker = Number(labelled[1]);
        markerText = text;
        break;
      }
    }
  }
  const root = document.documentElement;
  return {
    url: location.href,
    scrollY: Math.round(window.scrollY || 0),
    bodyHeight: Math.round(Math.max(document.body ? document.body.scrollHeight : 0, root ? root.scrollHeight : 0)),
    boxTag: box ? box.tagName.toLowerCase() : '',
    boxClass: box ? String(box.getAttribute('class') || '') : '',
    boxText: box ? clean(box.innerText || box.textContent).slice(0, 180) : '',
    marker,
    markerText,
    controls
  };
}
