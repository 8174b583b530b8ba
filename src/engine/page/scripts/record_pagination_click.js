// Called as fn(element, {target}) right before a page-number click: overwrites the page's
// last click record, read by the stalled-transition diagnostic. Returns true.
function recordPaginationClick(element, arg) {
  const resolved = typeof element.href === 'string' ? element.href : '';
  window.__pelkLastPaginationClick = {
    target: Number(arg && arg.target),
    href: resolved || element.getAttribute('href') || '',
    className: String(element.getAttribute('class') || ''),
    beforeUrl: location.href,
    text: (element.innerText || '').trim() || (element.textContent || '').trim(),
    at: Date.now()
  };
  return true;
}
