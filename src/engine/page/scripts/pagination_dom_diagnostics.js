// Every element under the body whose clean text is a number from 1 to 10, described with its
// parent, grandparent and great-grandparent and its nearest clickable ancestor, for the log of
// a page button that could not be found. Argument: {stage, target}. Entries for the target
// and visible ones come first, then top to bottom and left to right; at most 80 are returned.
function paginationDomDiagnostics(arg) {
  const target = Number(arg && arg.target);
  const clean = (text) => String(text || '').replace(/\s+/g, ' ').trim();
  const textOf = (element) => clean(element.innerText) || clean(element.textContent);
  const ATTRIBUTES = ['href', 'class', 'id', 'role', 'aria-label', 'aria-current', 'aria-selected',
    'tabindex', 'data-testid', 'data-nclick', 'data-shp-contents-id', 'onclick'];
  const isVisible = (element, box, style) =>
    box.width > 0 && box.height > 0 && style.display !== 'none' && style.visibility !== 'hidden' &&
    style.opacity !== '0';
  const brief = (element) => {
    if (!element || element.nodeType !== Node.ELEMENT_NODE) return null;
    const box = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    const attributes = {};
    for (const name of ATTRIBUTES) {
      const value = clean(element.getAttribute(name)).slice(0, 220);
      if (value) attributes[name] = value;
    }
    return {
      tag: element.tagName.toLowerCase(),
      text: textOf(element).slice(0, 220),
      visible: isVisible(element, box, style),
      x: Math.round(box.x), y: Math.round(box.y), w: Math.round(box.width), h: Math.round(box.height),
      cursor: style.cursor,
      pointerEvents: style.pointerEvents,
      attributes
    };
  };
  const numberOf = (element) => {
    const text = textOf(element);
    if (!/^\d{1,2}$/.test(text)) return null;
    const number = Number(text);
    return number >= 1 && number <= 10 ? number : null;
  };
  const clickable = (element) => {
    if (element.tagName === 'A' || element.tagName === 'BUTTON') return true;
    if (element.hasAttribute('href') || element.hasAttribute('onclick') || element.hasAttribute('tabindex')) return true;
    if (String(element.getAttribute('role') || '').toLowerCase() === 'button') return true;
    return getComputedStyle(element).cursor === 'pointer';
  };

  const entries = [];
  const body = document.body;
  if (body) {
    for (const element of body.querySelectorAll('*')) {
      const n = numberOf(element);
      if (n === null) continue;
      const parent = element.parentElement;
      const siblings = [];
      const descendants = new Set();
      if (parent) {
        for (const child of parent.children) {
          const number = numberOf(child);
          if (number !== null) siblings.push(number);
        }
        for (const node of parent.querySelectorAll('*')) {
          const number = numberOf(node);
          if (number !== null) descendants.add(number);
        }
      }
      let clickAncestor = null;
      let clickDepth = null;
      let level = element;
      for (let depth = 0; depth <= 4 && level; depth += 1, level = level.parentElement) {
        if (clickable(level)) {
          clickAncestor = level;
          clickDepth = depth;
          break;
        }
      }
      const grand = parent ? parent.parentElement : null;
      entries.push({
        n,
        element: brief(element),
        parent: brief(parent),
        grand: brief(grand),
        great: brief(grand ? grand.parentElement : null),
        siblings,
        descendants: Array.from(descendants).sort((left, right) => left - right),
        clickAncestorDepth: clickDepth,
        clickAncestor: brief(clickAncestor)
      });
    }
  }
  const weight = (entry) => (entry.n === target ? 0 : 1) + (entry.element.visible ? 0 : 2);
  entries.sort((left, right) => weight(left) - weight(right) || left.element.y - right.element.y ||
    left.element.x - right.element.x);
  const root = document.documentElement;
  return {
    stage: String(arg && arg.stage || ''),
    target,
    url: location.href,
    scrollY: Math.round(window.scrollY || 0),
    viewportHeight: Math.round(window.innerHeight || 0),
    bodyHeight: Math.round(Math.max(body ? body.scrollHeight : 0, root ? root.scrollHeight : 0)),
    total: entries.length,
    entries: entries.slice(0, 80)
  };
}
