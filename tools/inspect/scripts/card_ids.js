// The product ids of every card the page draws, noted as it draws them: a list that drops cards
// scrolled far above the screen still had them here. Called with {clear: true} before a page is
// read (it starts watching the document when it is not yet), then with {} after the reading to
// take what was seen: [{title, href, ids}].
//
// An id is a number of 6 to 15 digits that a card names as a product's: in a catalog or product
// path, under a product key of a query or of JSON (nvMid, productId, mid, …), or in an identity
// attribute (data-nv-mid, data-shp-contents-id, …). Link texts are taken apart the way the full
// card reader takes them apart before it looks for a MID: HTML character references, up to seven
// percent-decodings, JSON escapes, query parameters and base64 tokens.
function cardIds(arg) {
  const MAX_FORMS = 200;
  const ID_ATTRIBUTES = ['data-nv-mid', 'data-nvmid', 'data-mid', 'data-product-id', 'data-product-no',
                         'data-catalog-id', 'data-shp-contents-id', 'data-item-id'];
  const PATTERNS = [
    [/\/catalog\/(\d{6,15})(?![0-9])/g, 'catalog:'],
    [/\/products\/(\d{6,15})(?![0-9])/g, 'product:'],
    [/(?:^|[^A-Za-z0-9_])(?:nvMid|nvmid|productId|productNo|catalogId|itemId|mid)(?:["']?\s*[=:]\s*["']?)(\d{6,15})(?![0-9])/g,
     'id:'],
  ];
  const TOKEN = /[A-Za-z0-9+/_=-]{16,}/g;
  const decoder = document.createElement('textarea');
  const htmlDecode = (text) => {
    if (text.indexOf('&') === -1) return text;
    decoder.innerHTML = text;
    return decoder.value;
  };
  const jsonUnescape = (text) =>
    text.indexOf('\\') === -1 ? text
      : text.replace(/\\u([0-9a-fA-F]{4})/g, (all, code) => String.fromCharCode(parseInt(code, 16)))
        .replace(/\\(["\\/])/g, '$1');
  const base64 = (text) => {
    if (text.length < 16 || text.length > 12000 || !/^[A-Za-z0-9+/_=-]+$/.test(text)) return null;
    let normal = text.replace(/-/g, '+').replace(/_/g, '/');
    while (normal.length % 4 !== 0) normal += '=';
    try {
      const binary = atob(normal);
      return /^[\x09\x0a\x0d\x20-\x7e]+$/.test(binary) ? binary : null;  // a URL or JSON, not noise
    } catch (error) {
      return null;
    }
  };

  const state = window.__tallyoInspectIds || (window.__tallyoInspectIds = {
    seen: new Map(), memo: new Map(), observer: null, pending: false,
  });

  const idsOfText = (text) => {
    let known = state.memo.get(text);
    if (known) return known;
    const found = [];
    const queue = [text];
    const queued = new Set(queue);
    const push = (value) => {
      if (value && !queued.has(value) && queue.length < MAX_FORMS) {
        queued.add(value);
        queue.push(value);
      }
    };
    for (let head = 0; head < queue.length; head += 1) {
      const form = queue[head];
      for (const [pattern, prefix] of PATTERNS) {
        pattern.lastIndex = 0;
        for (let match = pattern.exec(form); match; match = pattern.exec(form)) {
          if (!found.includes(prefix + match[1])) found.push(prefix + match[1]);
        }
      }
      push(htmlDecode(form));
      push(jsonUnescape(form));
      const decoded = pelkPercentDecode(form);
      if (decoded !== null) push(decoded);
      for (const token of form.match(TOKEN) || []) push(base64(token));
      const query = form.indexOf('?') === -1 ? '' : form.slice(form.indexOf('?') + 1);
      for (const part of query.split(/[&#]/)) {
        const value = part.slice(part.indexOf('=') + 1);
        if (value !== part) {
          const plain = pelkPercentDecode(value);
          push(plain === null ? value : plain);
        }
      }
    }
    state.memo.set(text, found);
    return found;
  };

  const scan = () => {
    state.pending = false;
    for (const card of pelkFindCards()) {
      const element = card.element;
      const links = Array.from(element.querySelectorAll('a[href]'));
      const title = pelkTitle(element, pelkTitleElement(element), links);
      if (!title) continue;  // a slot not drawn yet
      const ids = [];
      const add = (id) => {
        if (!ids.includes(id)) ids.push(id);
      };
      const nodes = [element, ...element.querySelectorAll('[' + ID_ATTRIBUTES.join('],[') + ']')];
      for (const node of nodes) {
        for (const name of ID_ATTRIBUTES) {
          const value = (node.getAttribute(name) || '').trim();
          if (/^\d{6,15}$/.test(value)) add('id:' + value);
        }
      }
      for (const link of links) {
        for (const value of pelkLinkValues(link, true)) {
          if (value) idsOfText(value).forEach(add);
        }
      }
      const href = pelkResolvedHref(pelkTitleElement(element) || links[0] || null);
      const key = title + '\n' + href;
      const before = state.seen.get(key);
      if (before) {
        ids.forEach((id) => { if (!before.ids.includes(id)) before.ids.push(id); });
      } else {
        state.seen.set(key, { title, href, ids });
      }
    }
  };

  if (!state.observer) {
    state.observer = new MutationObserver(() => {
      if (state.pending) return;
      state.pending = true;
      setTimeout(scan, 40);
    });
    state.observer.observe(document.documentElement, { childList: true, subtree: true, attributes: true });
  }
  if (arg && arg.clear) {
    state.seen.clear();
    scan();
    return [];
  }
  scan();
  const taken = Array.from(state.seen.values());
  state.seen.clear();
  return taken;
}
