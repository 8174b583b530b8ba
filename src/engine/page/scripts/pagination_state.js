// The pagination state for a target page: which page the bar marks as current, which visible
// page link is marked selected, the page of the address, and the visible links to the target.
// Argument: {target}. Returns {currentPage, currentMarkerPage, markerText, linkSelectedPage,
// urlPage, targetSelected, targetVisible, targetCount}.
function paginationState(arg) {
  const target = Number(arg && arg.target);
  const clean = (text) => String(text || '').replace(/\s+/g, ' ').trim();
  const visible = (element) => {
    const box = element.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return false;
    const style = getComputedStyle(element);
    return style.display !== 'none' && style.visibility !== 'hidden' && style.opacity !== '0';
  };
  const pageParameter = (address) => {
    let url;
    try {
      url = new URL(address, location.href);
    } catch (ignored) {
      return null;
    }
    const value = url.searchParams.has('pagingIndex') ? url.searchParams.get('pagingIndex')
      : url.searchParams.get('pageIndex');
    return value !== null && /^\d+$/.test(value) ? Number(value) : null;
  };

  // 1. The bar's current-page marker. The whole bar's text holds every number, so long texts
  // are never read as a marker.
  let marker = null;
  let markerText = '';
  const bars = Array.from(document.querySelectorAll(
    '[class*="pagination_pagination__"], [class*="pagination_num__"]')).filter(visible);
  search:
  for (const bar of bars) {
    for (const element of [bar, ...bar.querySelectorAll('*')]) {
      if (!visible(element)) continue;
      const text = clean(element.innerText) || clean(element.textContent);
      if (!text || text.length > 45) continue;
      const labelled = text.match(/현재\s*페이지\s*(\d{1,2})/) || text.match(/(\d{1,2})\s*현재\s*페이지/);
      let number = null;
      if (labelled) {
        number = Number(labelled[1]);
      } else {
        const current = String(element.getAttribute('aria-current') || '').toLowerCase();
        if (current === 'page' || current === 'true') {
          const first = text.match(/(?:^|\D)(\d{1,2})(?:\D|$)/);
          if (first) number = Number(first[1]);
        }
      }
      if (number !== null && number >= 1 && number <= 10) {
        marker = number;
        markerText = text;
        break search;
      }
    }
  }

  // 2.-3. Visible page links and the selected one.
  const selectedPattern = /(^|[\s_-])(active|selected|current|on)([\s_-]|$)|is-active|is-selected/;
  const marked = (element) => {
    if (!element) return false;
    const current = String(element.getAttribute('aria-current') || '').toLowerCase();
    const selected = String(element.getAttribute('aria-selected') || '').toLowerCase();
    return current === 'page' || current === 'true' || selected === 'true';
  };
  const isSelected = (link) => {
    if (marked(link) || marked(link.parentElement)) return true;
    const names = (String(link.getAttribute('class') || '') + ' ' + String(link.id || '')).toLowerCase();
    return selectedPattern.test(names);
  };
  let linkSelectedPage = null;
  let targetSelectedByLink = false;
  let targetCount = 0;
  for (const link of document.querySelectorAll('a[href]')) {
    if (!visible(link)) continue;
    const page = pageParameter(link.getAttribute('href'));
    if (page === null) continue;
    const selected = isSelected(link);
    if (selected && linkSelectedPage === null) linkSelectedPage = page;
    if (page === target) {
      targetCount += 1;
      if (selected) targetSelectedByLink = true;
    }
  }

  // 4. The page of the document's own address.
  const urlPage = pageParameter(location.href);

  return {
    currentPage: marker !== null ? marker : (linkSelectedPage !== null ? linkSelectedPage : urlPage),
    currentMarkerPage: marker,
    markerText: marker !== null ? markerText : '',
    linkSelectedPage,
    urlPage,
    targetSelected: marker === target || targetSelectedByLink,
    targetVisible: targetCount > 0,
    targetCount
  };
}
