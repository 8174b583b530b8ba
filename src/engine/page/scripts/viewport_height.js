// The viewport's height in CSS pixels: the window's inner height, or the root element's client
// height where that is 0 (some headless windows), 720 when both are 0; never below 320.
function viewportHeight() {
  const height = window.innerHeight || document.documentElement.clientHeight || 720;
  return Math.max(320, height);
}
