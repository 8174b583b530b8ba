// The targeted scan: the first organic card (top to bottom) whose markup, or whose UI
// framework properties under an identity-like key, hold the target id exactly. Gives
// {rank (1-based organic index among the cards shown, 0 when none), source ("card-dom-targeted",
// "card-runtime-targeted" or "none"), matchedId, href, title, cardTitle (the title as the card
// readers take it), text, visited}, or null when the id is not 6 to 15 digits. Needs the card
// rules and the lookup rules before it.
(arg) => {
  const B = PELK_B;
  const id = pelkLookupId(arg && arg.targetMid);
  if (id === null) return null;

  const VISIT_BUDGET = 26000;
  const MAX_DEPTH = 5;
  const MAX_KEYS = 140;
  const FRAMEWORK_PREFIXES = ['__reactProps$', '__reactEventHandlers$', '__next'];
  // Links to other parts of the UI tree and to the page, never product data.
  const SKIPPED_KEYS = new B.Set([
    'return', '_owner', 'owner', 'stateNode', 'parent', 'sibling', 'alternate', 'child', 'firstChild',
    'lastChild', 'nextSibling', 'previousSibling', 'parentNode', 'document', 'window', 'defaultView', 'view',
  ]);
  const IDENTITY_KEY = /(^|_|-)(nv.?mid|mid|catalog|product|item|channel|mall|merchant|store).*(id|no|number)?$|^(nvMid|catalogId|productId|productNo|itemId|itemNo|channelProductNo|mallProductId)$/i;
  const LINK_KEY = /(url|href|link|catalog|product|item)/i;
  const NodeType = typeof Node === 'function' ? Node : null;
  const budget = { visited: 0 };

  const scalarHolds = (value) => {
    const type = typeof value;
    if (type === 'string') return pelkHoldsIdAnywhere(value, id);
    if (type === 'number') return pelkHoldsIdAnywhere(String(value), id);
    return false;
  };

  // Depth-first over one framework value; true on an exact hit under an identity-like key.
  const scanValue = (root) => {
    const seen = new B.Set();
    const stack = [root, 0];
    while (stack.length > 0) {
      const depth = stack.pop();
      const value = stack.pop();
      if (value === null || value === undefined) continue;
      const type = typeof value;
      if (type === 'string' || type === 'number') {
        if (scalarHolds(value)) return true;
        continue;
      }
      if (type !== 'object') continue;
      if (depth > MAX_DEPTH || B.setHas(seen, value)) continue;
      if (NodeType !== null && value instanceof NodeType) continue;
      if (budget.visited >= VISIT_BUDGET) return false;
      B.setAdd(seen, value);
      budget.visited += 1;
      let keys;
      try {
        keys = B.keys(value);
      } catch (error) {
        continue;
      }
      const count = keys.length < MAX_KEYS ? keys.length : MAX_KEYS;
      for (let index = 0; index < count; index += 1) {
        const key = keys[index];
        if (B.setHas(SKIPPED_KEYS, key)) continue;
        let child;
        try {
          child = value[key];
        } catch (error) {
          continue;
        }
        const childType = typeof child;
        if (childType === 'string' || childType === 'number') {
          const tested = B.regexTest(IDENTITY_KEY, key) || (childType === 'string' && B.regexTest(LINK_KEY, key));
          if (tested && scalarHolds(child)) return true;
        } else if (child !== null && childType === 'object' && depth < MAX_DEPTH) {
          stack.push(child, depth + 1);
        }
      }
    }
    return false;
  };

  // The framework properties of one element, scanned in turn.
  const elementHolds = (node) => {
    let names;
    try {
      names = B.keys(node);
    } catch (error) {
      return false;
    }
    for (let index = 0; index < names.length; index += 1) {
      const name = names[index];
      let framework = false;
      for (let prefix = 0; prefix < FRAMEWORK_PREFIXES.length; prefix += 1) {
        if (B.indexOf(name, FRAMEWORK_PREFIXES[prefix], 0) === 0) framework = true;
      }
      if (!framework) continue;
      if (scanValue(node[name])) return true;
      if (budget.visited >= VISIT_BUDGET) return false;
    }
    return false;
  };

  const runtimeHolds = (element) => {
    if (elementHolds(element)) return true;
    const descendants = element.getElementsByTagName('*');
    for (let index = 0; index < descendants.length; index += 1) {
      if (budget.visited >= VISIT_BUDGET) return false;
      if (elementHolds(descendants[index])) return true;
    }
    return false;
  };

  const cards = pelkSortByTop(pelkFindCards());
  // A card's markup is a piece of the document's that starts with "<" and ends with ">", so an
  // exact occurrence in a card is one in the document too: without one there, no card's own
  // markup needs serializing.
  let documentHolds = true;
  try {
    documentHolds = pelkHoldsIdAnywhere(pelkDocumentHtml(), id);
  } catch (error) {
    documentHolds = true;
  }
  let organicIndex = 0;
  for (let index = 0; index < cards.length; index += 1) {
    const card = cards[index];
    const collapsed = pelkCollapse(card.rawText);
    if (pelkIsAdvertisement(card.element, collapsed, false)) continue;
    organicIndex += 1;
    let source = '';
    if (documentHolds && pelkHoldsIdAnywhere(card.element.outerHTML, id)) {
      source = 'card-dom-targeted';
    } else if (budget.visited < VISIT_BUDGET && runtimeHolds(card.element)) {
      source = 'card-runtime-targeted';
    }
    if (source) {
      const link = card.element.querySelector('a[href]');
      // The first link is often the image's, without text: the card's title then.
      const linkText = link ? String(link.innerText || '').trim() : '';
      const cardTitle = pelkTitle(card.element, pelkTitleElement(card.element), link ? [link] : []);
      const title = linkText || cardTitle;
      return {
        rank: organicIndex,
        source,
        matchedId: id,
        href: pelkResolvedHref(link),
        title,
        cardTitle,
        text: pelkCut(collapsed, 1200),
        visited: budget.visited,
      };
    }
  }
  return { rank: 0, source: 'none', matchedId: '', href: '', title: '', cardTitle: '', text: '', visited: budget.visited };
}
