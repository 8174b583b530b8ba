// Jumps straight to the bottom of the document; returns the new scroll offset.
function scrollToDocumentBottom() {
  const root = document.documentElement;
  const body = document.body;
  window.scrollTo(0, Math.max(body ? body.scrollHeight : 0, root.scrollHeight || 0));
  return Math.round(window.scrollY || root.scrollTop || 0);
}
