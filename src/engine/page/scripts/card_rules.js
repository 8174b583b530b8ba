// Card-finding rules shared by every results-page reader.
//
// This file is not a function of its own: the engine places it in a wrapper before the
// reader's function expression, and the wrapper gives that function, so each evaluation is
// still one function of one argument record. Everything here is a declaration.

// Selectors of product tiles, in the order in which they are tried.
const PELK_CARD_SELECTORS = [
  'li[class*="product_item"]',
  'div[class*="product_item"]',
  'li[class*="basicList_item"]',
  'div[class*="basicList_item"]',
  'li[class*="adProduct_item"]',
  'div[class*="adProduct_item"]',
  'li[class*="list_basis"]',
  'div[class*="list_basis"]',
  'article[class*="product"]',
];

// A price in won: digits or commas, optional white space, the won sign.
const PELK_PRICE_PATTERN = /[0-9,]+\s*원/;

const PELK_AD_SELECTOR = '[class*="ad_badge"],[class*="adBadge"],[class*="advertise"],[class*="adProduct"]';

// The ad label as a word of its own; JavaScript's \s matches the same blanks that the
// collapsing below turns into one space.
const PELK_AD_LABEL_PATTERN = /(?:^|\s)(?:광고|ad)(?=\s|$)/i;

const PELK_TITLE_SELECTOR = 'a[class*="title"],a[class*="name"],[class*="title"] a,[class*="name"] a,strong a';

// Attribute names that may carry a product id; a plain substring test, so "width" and
// "hidden" qualify too, which costs a few pieces of text and nothing else.
const PELK_IDENTITY_NAME_PATTERN = /(href|url|link|mid|product|catalog|item|channel|mall|merchant|store|id|no|number)/i;

const PELK_IDENTITY_NODE_SELECTOR = 'a,[data-nv-mid],[data-mid],[data-product-id],[data-product-no],[data-catalog-id]';

// Wider than 20 px, higher than 20 px, displayed and not hidden; opacity is not looked at.
function pelkCardVisible(element, rect) {
  if (!(rect.width > 20 && rect.height > 20)) return false;
  const style = window.getComputedStyle(element);
  return style.display !== 'none' && style.visibility !== 'hidden';
}

// Number of characters (code points, not UTF-16 units) of a text.
function pelkCharCount(text) {
  let count = text.length;
  for (let index = 0; index < text.length; index += 1) {
    const unit = text.charCodeAt(index);
    if (unit >= 0xd800 && unit <= 0xdbff && index + 1 < text.length) {
      const next = text.charCodeAt(index + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        count -= 1;
        index += 1;
      }
    }
  }
  return count;
}

// The first `limit` characters (code points) of a text.
function pelkCut(text, limit) {
  if (text.length <= limit) return text;
  let units = 0;
  let taken = 0;
  while (units < text.length && taken < limit) {
    const unit = text.charCodeAt(units);
    units += unit >= 0xd800 && unit <= 0xdbff && units + 1 < text.length ? 2 : 1;
    taken += 1;
  }
  return text.slice(0, units);
}

// Trimmed, every run of white space one blank.
function pelkCollapse(text) {
  return String(text || '').replace(/\s+/g, ' ').trim();
}

// The card an element makes, {element, rawText, rect}, or null: visible, holding a link, and
// showing a price in its trimmed inner text (rawText); in the broad pass also 20 to 2500
// characters long.
function pelkCardOf(element, broad) {
  const rect = element.getBoundingClientRect();
  if (!pelkCardVisible(element, rect)) return null;
  if (!element.querySelector('a[href]')) return null;
  const rawText = String(element.innerText || '').trim();
  if (!PELK_PRICE_PATTERN.test(rawText)) return null;
  if (broad) {
    const length = pelkCharCount(rawText);
    if (length < 20 || length > 2500) return null;
  }
  return { element, rawText, rect };
}

// The visible product cards, innermost only, in the order they were found (selector order,
// then document order). Each entry is {element, rawText, rect}; rawText is the trimmed
// inner text.
function pelkFindCards() {
  const found = pelkTileElements();
  return pelkInnermostTileCards(found) || pelkFindCardsInFull(found);
}

// The elements matching the tile selectors, each once, in selector order and then document
// order.
function pelkTileElements() {
  const found = [];
  const seen = new Set();
  for (const selector of PELK_CARD_SELECTORS) {
    for (const element of document.querySelectorAll(selector)) {
      if (!seen.has(element)) {
        seen.add(element);
        found.push(element);
      }
    }
  }
  return found;
}

// The innermost cards among the tile elements, when there are at least 3 of them (so that the
// broad pass does not run); null otherwise. The elements are tried innermost first, and one
// that holds a card is not tried at all: were it a card, it would be dropped as a wrapper all
// the same. That spares reading the text of every wrapper, the whole result list among them.
function pelkInnermostTileCards(found) {
  const entries = found.map((element, index) => {
    let depth = 0;
    for (let node = element.parentElement; node; node = node.parentElement) depth += 1;
    return { element, index, depth };
  });
  // Deepest first: every element comes after all the elements inside it.
  entries.sort((a, b) => b.depth - a.depth);
  const holdingCard = new Set();
  const cards = [];
  for (const entry of entries) {
    if (holdingCard.has(entry.element)) continue;
    const card = pelkCardOf(entry.element, false);
    if (!card) continue;
    card.index = entry.index;
    cards.push(card);
    // An ancestor already marked has all of its own ancestors marked too.
    for (let node = entry.element.parentElement; node && !holdingCard.has(node); node = node.parentElement) {
      holdingCard.add(node);
    }
  }
  if (cards.length < 3) return null;
  return cards.sort((a, b) => a.index - b.index);
}

// Every tile element tried, the broad pass when they give fewer than 3 cards, then the
// wrappers dropped.
function pelkFindCardsInFull(found) {
  const taken = new Set();
  const cards = [];
  const consider = (element, broad) => {
    if (taken.has(element)) return;
    const card = pelkCardOf(element, broad);
    if (!card) return;
    taken.add(element);
    cards.push(card);
  };
  for (const element of found) consider(element, false);
  if (cards.length < 3) {
    for (const element of document.querySelectorAll('li, article')) consider(element, true);
  }
  // A card that holds another card is a wrapper: mark every card's card ancestors.
  const wrappers = new Set();
  for (const card of cards) {
    for (let node = card.element.parentElement; node; node = node.parentElement) {
      if (taken.has(node)) wrappers.add(node);
    }
  }
  if (wrappers.size === 0) return cards;
  // A plain loop: the exact lookup runs these rules in the page's own world, where the page
  // may have replaced Array.prototype.filter.
  const innermost = [];
  for (const card of cards) {
    if (!wrappers.has(card.element)) innermost.push(card);
  }
  return innermost;
}

// The cards sorted by the document position of their top edge; ties keep the found order
// (Array.prototype.sort is stable).
function pelkSortByTop(cards) {
  const scroll = window.scrollY || window.pageYOffset || 0;
  return cards
    .map((card, index) => ({ card, top: card.rect.top + scroll, index }))
    .sort((a, b) => a.top - b.top || a.index - b.index)
    .map((entry) => entry.card);
}

// Advertisement by badge: a descendant matching the ad selector (and, unless `descendantsOnly`,
// the card element itself); or by the ad label word in the first 160 characters of the text.
function pelkIsAdvertisement(element, collapsedText, descendantsOnly) {
  if (!descendantsOnly && element.matches(PELK_AD_SELECTOR)) return true;
  if (element.querySelector(PELK_AD_SELECTOR)) return true;
  return PELK_AD_LABEL_PATTERN.test(pelkCut(collapsedText, 160));
}

// The card's title element, or null.
function pelkTitleElement(element) {
  return element.querySelector(PELK_TITLE_SELECTOR);
}

// The title: the title element's text or title attribute, else the first link's, trimmed.
function pelkTitle(element, titleElement, links) {
  const fromNode = (node) => {
    if (!node) return '';
    const text = String(node.innerText || '').trim();
    if (text) return text;
    return String(node.getAttribute('title') || '').trim();
  };
  return fromNode(titleElement) || fromNode(links[0] || null);
}

// The link values of one link: raw href, resolved href, data-href, data-url, and with
// `withOnclick` the raw onclick attribute.
function pelkLinkValues(link, withOnclick) {
  const resolved = link.href;  // a getter that serialises the URL: read it once
  const values = [
    link.getAttribute('href') || '',
    typeof resolved === 'string' ? resolved : '',
    link.getAttribute('data-href') || '',
    link.getAttribute('data-url') || '',
  ];
  if (withOnclick) values.push(link.getAttribute('onclick') || '');
  return values;
}

// The resolved href of a link, else its raw attribute, else empty.
function pelkResolvedHref(link) {
  if (!link) return '';
  const resolved = link.href;
  if (typeof resolved === 'string' && resolved) return resolved;
  return link.getAttribute('href') || '';
}

// What an attribute name means for the identity pieces: whether it is identity-like, and its
// dataset key when it is a data-* attribute whose key is identity-like (null otherwise). The
// key is derived as the DOM derives dataset keys ("-x" becoming "X", names with capitals left
// out), without the cost of reading element.dataset. A page uses few distinct names, so each
// is worked out once per evaluation.
const pelkAttributeNames = new Map();
function pelkAttributeName(name) {
  let meaning = pelkAttributeNames.get(name);
  if (meaning) return meaning;
  let datasetKey = null;
  if (name.startsWith('data-') && !/[A-Z]/.test(name)) {
    const key = name.slice(5).replace(/-([a-z])/g, (match, letter) => letter.toUpperCase());
    if (PELK_IDENTITY_NAME_PATTERN.test(key)) datasetKey = key;
  }
  meaning = { identity: PELK_IDENTITY_NAME_PATTERN.test(name), datasetKey };
  pelkAttributeNames.set(name, meaning);
  return meaning;
}

// Identity pieces of the card and its identity-node descendants, in document order:
// "name:value" per identity-like attribute, "dataset.key:value" per identity-like dataset
// entry and, with `withHrefProperty`, "hrefProperty:" and the resolved href. A caller that
// has already listed the descendants matching `nodeSelector` passes them as `descendants`, and
// one that wants each piece's two parts gets them in `parts`: the part before the ":" and the
// value, two entries per piece.
function pelkIdentityPieces(element, nodeSelector, withHrefProperty, descendants, parts) {
  const pieces = [];
  const nodes = [element, ...(descendants || element.querySelectorAll(nodeSelector))];
  for (const node of nodes) {
    // Attribute names as plain strings: walking node.attributes would make an Attr object
    // for every attribute of every node.
    const names = node.getAttributeNames();
    for (const name of names) {
      if (pelkAttributeName(name).identity) {
        const value = node.getAttribute(name);
        pieces.push(name + ':' + value);
        if (parts) parts.push(name, value);
      }
    }
    for (const name of names) {
      const datasetKey = pelkAttributeName(name).datasetKey;
      if (datasetKey !== null) {
        const value = node.getAttribute(name);
        pieces.push('dataset.' + datasetKey + ':' + value);
        if (parts) parts.push('dataset.' + datasetKey, value);
      }
    }
    if (withHrefProperty) {
      const resolved = node.href;
      if (typeof resolved === 'string' && resolved) {
        pieces.push('hrefProperty:' + resolved);
        if (parts) parts.push('hrefProperty', resolved);
      }
    }
  }
  return pieces;
}

// A memo that outlives one reading where the reader stays resident in the tab (these rules are
// then evaluated once per document, and polls read the same cards again and again). `scope`
// names whatever its entries depend on besides their own key (the target id, the page's
// address); another scope, or growing past 20000 entries, starts it afresh.
const pelkMemos = new Map();
function pelkMemo(name, scope) {
  let memo = pelkMemos.get(name);
  if (!memo || memo.scope !== scope || memo.entries.size > 20000) {
    memo = { scope, entries: new Map() };
    pelkMemos.set(name, memo);
  }
  return memo.entries;
}

// The same for entries that belong to one element each: they go with the element, `scope`
// works as above, and an entry lasts only while its element is unchanged: any mutation inside
// the element since the entry was set (an attribute, a text, a child, at any depth) drops it.
// That is what comparing the element's markup would tell, without serialising it on every
// reading. The watch lasts as long as the world, like the memo.
const PELK_WATCHED_CHANGES = { subtree: true, childList: true, attributes: true, characterData: true };
const pelkElementMemos = new Map();
function pelkElementMemo(name, scope) {
  let memo = pelkElementMemos.get(name);
  if (!memo) {
    memo = { scope, entries: new WeakMap() };
    // Every element from the changed node up holds the change, an entry's element among them.
    memo.drop = (mutations) => {
      for (const mutation of mutations) {
        for (let node = mutation.target; node !== null; node = node.parentNode) memo.entries.delete(node);
      }
    };
    memo.watch = new MutationObserver(memo.drop);
    pelkElementMemos.set(name, memo);
  }
  // Changes made since the last reading may still wait for their delivery.
  memo.drop(memo.watch.takeRecords());
  if (memo.scope !== scope) {
    memo.scope = scope;
    memo.entries = new WeakMap();
  }
  return {
    get: (element) => memo.entries.get(element),
    set: (element, value) => {
      memo.entries.set(element, value);
      memo.watch.observe(element, PELK_WATCHED_CHANGES);
    },
  };
}

// The target id when it is 6 to 15 ASCII digits, else null.
function pelkUsableMid(value) {
  const text = typeof value === 'string' ? value : value == null ? '' : String(value);
  return /^[0-9]{6,15}$/.test(text) ? text : null;
}

// One percent-decoding step ("+" read as a blank); null when it fails. A "%" without two hex
// digits would make decodeURIComponent throw; it is caught here first because throwing is
// slow and malformed escapes are common in the texts the matchers try.
function pelkPercentDecode(text) {
  if (/%(?![0-9A-Fa-f]{2})/.test(text)) return null;
  try {
    return decodeURIComponent(text.indexOf('+') === -1 ? text : text.replace(/\+/g, '%20'));
  } catch (error) {
    return null;  // escapes of bytes that are not UTF-8
  }
}
