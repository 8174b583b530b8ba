// True when the pagination bar shows a visible link or button for page `arg.page`: an element
// inside a container whose class names "pagination" whose own text is the page number (a hidden
// "current page" label is ignored). The bar is visible when it has a box and is not hidden.
function pageButtonVisible(arg) {
  const wanted = String(arg && arg.page);
  const visible = (element) => {
    const box = element.getBoundingClientRect();
    if (box.width <= 0 || box.height <= 0) return false;
    const style = window.getComputedStyle(element);
    return style.display !== 'none' && style.visibility !== 'hidden';
  };
  const ownText = (element) => {
    let text = '';
    for (const node of element.childNodes) {
      if (node.nodeType === Node.TEXT_NODE) text += node.textContent;
    }
    return text.trim();
  };
  const bars = document.querySelectorAll('[class*="pagination"]');
  for (const bar of bars) {
    for (const button of bar.querySelectorAll('a, button, strong')) {
      if (ownText(button) === wanted && visible(button)) return true;
    }
  }
  return false;
}
