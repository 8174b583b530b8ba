// Installs the product mutation probe once per document and returns its epoch (a number).
// The probe counts batches of DOM changes that touch a product card, at most one step per
// batch, so a heavy re-render costs the page little; only four attributes are watched.
function pageSyncProbe(arg) {
  const CARD_SELECTOR = [
    'li[class*="product_item"]', 'div[class*="product_item"]',
    'li[class*="basicList_item"]', 'div[class*="basicList_item"]',
    'li[class*="adProduct_item"]', 'div[class*="adProduct_item"]'
  ].join(',');
  let probe = window.__pelkPageSyncProbe;
  if (!probe || typeof probe !== 'object') {
    probe = { epoch: 0, observer: null, lastMutationAt: 0 };
    window.__pelkPageSyncProbe = probe;
  }
  const touchesCard = (node) => {
    if (!node) return false;
    const element = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
    if (!element || typeof element.matches !== 'function') return false;
    try {
      return element.matches(CARD_SELECTOR) || element.closest(CARD_SELECTOR) !== null ||
        element.querySelector(CARD_SELECTOR) !== null;
    } catch (ignored) {
      return false;
    }
  };
  const recordCounts = (record) => {
    if (touchesCard(record.target)) return true;
    if (record.type !== 'childList') return false;
    for (const node of record.addedNodes) if (touchesCard(node)) return true;
    for (const node of record.removedNodes) if (touchesCard(node)) return true;
    return false;
  };
  if (!probe.observer && document.body) {
    const observer = new MutationObserver((records) => {
      for (const record of records) {
        if (recordCounts(record)) {
          probe.epoch = (Number(probe.epoch) || 0) + 1;
          probe.lastMutationAt = performance.now();
          return;  // one batch adds at most one step
        }
      }
    });
    observer.observe(document.body, {
      childList: true,
      subtree: true,
      characterData: true,
      attributes: true,
      attributeFilter: ['href', 'class', 'data-shp-contents-id', 'data-nclick']
    });
    probe.observer = observer;
  }
  return Number(probe.epoch) || 0;
}
