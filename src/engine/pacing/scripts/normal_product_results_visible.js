// Returns true when at least one product result card is on screen: a visible tile of a
// known class with a link and a price in won.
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
  return false;
}
