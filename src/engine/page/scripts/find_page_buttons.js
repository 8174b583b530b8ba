// The page-number buttons for a target page, best first, each as {selector, index, numbers}:
// the index-th match of `selector` in document order, and the page numbers of the block that
// proved it a page button. Argument: {target, mode}; mode "known" looks in the site's own bar
// (by its class names), "structural" at every link and button of the document.
// A number only counts as a page button when it sits in a block of at least four consecutive
// page numbers: a "3" of a rating or a count in a product card never does. The site's own bar of a
// short result set shows fewer pages: there, pages 1 to k with no gap (k at least 2) count too.
function findPageButtons(arg) {
  const target = Number(arg && arg.target);
  const wanted = String(target);
  const clean = (text) => String(text || '').replace(/\s+/g, ' ').trim();
  const visible = (element) => {
    const box = element.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return false;
    const style = getComputedStyle(element);
    return style.display !== 'none' && style.visibility !== 'hidden' && style.opacity !== '0';
  };
  const pageNumber = (element) => {
    const text = clean(element.innerText) || clean(element.textContent);
    if (!/^\d{1,2}$/.test(text)) return null;
    const number = Number(text);
    return number >= 1 && number <= 10 ? number : null;
  };
  const longestRun = (numbers) => {
    let best = 0;
    let run = 0;
    for (let index = 0; index < numbers.length; index += 1) {
      run = index > 0 && numbers[index] === numbers[index - 1] + 1 ? run + 1 : 1;
      best = Math.max(best, run);
    }
    return best;
  };
  const numbersIn = (level, visibleOnly) => {
    const found = new Set();
    for (const control of level.querySelectorAll('a, button')) {
      if (visibleOnly && !visible(control)) continue;
      const number = pageNumber(control);
      if (number !== null) found.add(number);
    }
    return Array.from(found).sort((left, right) => left - right);
  };
  const pagePattern = /pagination|paginator|paginate|paging|page[_-]?nav|페이지/;
  // The numbers of the first passing level above `element`, or null.
  const pageRun = (element, levels, structural) => {
    let level = element.parentElement;
    for (let depth = 0; depth < levels && level; depth += 1, level = level.parentElement) {
      const numbers = numbersIn(level, structural);
      const wholeShortBar = !structural && numbers.length >= 2 && numbers[0] === 1 &&
        longestRun(numbers) === numbers.length;
      let passes = numbers.includes(target) && ((numbers.length >= 4 && longestRun(numbers) >= 4) || wholeShortBar);
      if (passes && structural) {
        const names = [level.getAttribute('class'), level.id, level.getAttribute('aria-label'),
          level.getAttribute('role')].map((value) => String(value || '')).join(' ').toLowerCase();
        passes = numbers.length <= 10 &&
          ((clean(level.innerText) || clean(level.textContent)).length <= 600 || pagePattern.test(names));
      }
      if (passes) return numbers;
    }
    return null;
  };

  const found = [];
  if (arg && arg.mode === 'structural') {
    const selector = 'a, button';
    document.querySelectorAll(selector).forEach((element, index) => {
      if (clean(element.innerText) !== wanted || !visible(element)) return;
      const numbers = pageRun(element, 8, true);
      if (numbers) found.push({ selector, index, numbers });
    });
    return found;
  }
  const selectors = [
    '[class*="pagination_num__"] a[class*="pagination_btn_page__"]',
    '[class*="pagination_num__"] button[class*="pagination_btn_page__"]',
    '[class*="pagination_pagination__"] a[class*="pagination_btn_page__"]',
    '[class*="pagination_pagination__"] button[class*="pagination_btn_page__"]'
  ];
  for (const selector of selectors) {
    document.querySelectorAll(selector).forEach((element, index) => {
      if (clean(element.innerText) !== wanted) return;
      const numbers = pageRun(element, 5, false);
      if (numbers) found.push({ selector, index, numbers });
    });
  }
  return found;
}
