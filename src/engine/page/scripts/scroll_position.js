// Where the page is scrolled: {scrollY, innerH, docH}, whole pixels. docH is the larger of the
// body's and the root element's scroll height, since either may be the one that grows.
function scrollPosition() {
  const root = document.documentElement;
  const body = document.body;
  return {
    scrollY: Math.round(window.scrollY || root.scrollTop || 0),
    innerH: Math.round(window.innerHeight || root.clientHeight || 0),
    docH: Math.round(Math.max(body ? body.scrollHeight : 0, root.scrollHeight || 0)),
  };
}
