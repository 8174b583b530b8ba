// Returns true when at least one product result card is on screen: a visible tile of a
// known class with a link and a price in won; on a page without such tiles, a plain `li` or
// `article` of 20 to 2500 characters with a link and a price that holds no other such element
// (the card readers' broad pass), so that readiness accepts every markup the readers read.
function normalProductResultsVisible(arg) {
  const SELECTORS = [
    'li[class*="product_item"]',
    'div[class*="product_item"]',
    'li[class*="basicList_item"]',
    'div[class*="basicList_item"]',
    'li[class*="list_basis"]',
    'article[class*="product"]',
  ];
  const PRICE = /[0-9,]+\s*원/;
  // Wider and higher than 20 px, displayed and not hidden; opacity is not looked at.
  const visible = (element) => {
    const rect = element.getBoundingClientRect();
    if (!(rect.width > 20 && rect.height > 20)) return false;
    const style = window.getComputedStyle(element);
    return style.display !== 'none' && style.visibility !== 'hidden';
  };
  for (const selector of SELECTORS) {
    for (const element of document.querySelectorAll(selector)) {
      if (!visible(element) || !element.querySelector('a[href]')) continue;
      if (PRICE.test(String(element.innerText || '').trim())) return true;
    }
  }
  const plainCard = (element) => {
    if (!visible(element) || !element.querySelector('a[href]')) return false;
    const text = String(element.innerText || '').trim();
    return text.length >= 20 && text.length <= 2500 && PRICE.test(text);
  };
  for (const element of document.querySelectorAll('li, article')) {
    if (!plainCard(element)) continue;
    // A list item that wraps cards is the list, not a card.
    let wraps = false;
    for (const inner of element.querySelectorAll('li, article')) {
      if (plainCard(inner)) {
        wraps = true;
        break;
      }
    }
    if (!wraps) return true;
  }
  return false;
}
