// Scrolls the page back to its top; returns the new scroll offset.
function scrollToTop() {
  window.scrollTo(0, 0);
  return Math.round(window.scrollY || document.documentElement.scrollTop || 0);
}
