// The fast card reader, cheap enough to poll. Returns the visible product cards, top to
// bottom and without duplicates, as [{href, title, text, pageIdentity, isAd, matched,
// matchSource}]; text is cut to 1200 characters for a matched card and 220 otherwise.
// The target id ({targetMid}) is tested with a light decoding only: the text and up to
// three percent-decodings of it, and only the first occurrence of the id in each.
function collectCandidatesFastDom(arg) {
  const rawMid = arg && arg.targetMid;
  const mid = pelkUsableMid(typeof rawMid === 'string' ? rawMid.trim() : rawMid);
  const NODE_SELECTOR = PELK_IDENTITY_NODE_SELECTOR + ',[data-item-id]';
  const STABLE_ID_PATTERNS = [
    [/\/catalog\/(\d{8,15})(?:[/?#]|$)/i, 'catalog:'],
    [/\/products\/(\d{6,15})(?:[/?#]|$)/i, 'product:'],
    [/(?:^|[?&#])(?:nvMid|productId|productNo|catalogId|itemId|mid)=([0-9]{6,15})(?:[&#]|$)/i, 'id:'],
  ];

  // The text and up to three successive percent-decodings, each with "\/" read as "/".
  // Link values repeat across a card (raw and resolved href, the same address as an
  // attribute piece) and across polls, so each value's forms are worked out once.
  const slash = (text) => (text.indexOf('\\/') === -1 ? text : text.replace(/\\\//g, '/'));
  const formsMemo = pelkMemo('fast.lightForms', '');
  const lightForms = (text) => {
    let forms = formsMemo.get(text);
    if (forms) return forms;
    forms = [slash(text)];
    let current = text;
    // Without "%" or "+" a decoding step changes nothing.
    if (text.indexOf('%') !== -1 || text.indexOf('+') !== -1) {
      for (let step = 0; step < 3; step += 1) {
        if (step > 0 && current.indexOf('%') === -1 && current.indexOf('+') === -1) break;
        const next = pelkPercentDecode(current);
        if (next === null || next === current) break;
        current = next;
        forms.push(slash(current));
      }
    }
    formsMemo.set(text, forms);
    return forms;
  };

  const isDigit = (code) => code >= 48 && code <= 57;
  // Only the first occurrence counts: an id inside a longer run of digits hides a later,
  // bounded one in the same form. That keeps the test to one indexOf per form.
  const containsTarget = (text) => {
    if (!mid || !text) return false;
    // A decoding turns an escape into one character and so never joins two runs of digits;
    // it makes a new digit only out of "%3" and a digit, possibly behind escaped "%"s
    // ("%253" and a digit). A text with neither that nor the id itself has no form holding
    // the id, and the decodings of long joined texts are the costly part of this reader.
    if (text.indexOf(mid) === -1 && !/%(?:25)*3[0-9]/.test(text)) return false;
    for (const form of lightForms(text)) {
      const at = form.indexOf(mid);
      if (at === -1) continue;
      const before = at > 0 && isDigit(form.charCodeAt(at - 1));
      const after = at + mid.length < form.length && isDigit(form.charCodeAt(at + mid.length));
      if (!before && !after) return true;
    }
    return false;
  };

  // Each of the three patterns needs its own marker followed by a digit; a form without any
  // of them cannot match, and most values are such forms.
  const STABLE_ID_GATE = /\/catalog\/\d|\/products\/\d|(?:nvMid|productId|productNo|catalogId|itemId|mid)=\d/i;
  const idInForm = (form) => {
    if (!STABLE_ID_GATE.test(form)) return null;
    for (const [pattern, prefix] of STABLE_ID_PATTERNS) {
      const found = pattern.exec(form);
      if (found) return prefix + found[1];
    }
    return null;
  };
  // The forms are tried in order and decoded only as far as needed: most values give their
  // id, or show that they have none, in the text itself.
  const idMemo = pelkMemo('fast.stableIds', '');
  const stableIdOf = (value) => {
    const known = idMemo.get(value);
    if (known !== undefined) return known;
    let id = idInForm(slash(value));
    if (id === null && (value.indexOf('%') !== -1 || value.indexOf('+') !== -1)) {
      let current = value;
      for (let step = 0; step < 3 && id === null; step += 1) {
        if (step > 0 && current.indexOf('%') === -1 && current.indexOf('+') === -1) break;
        const next = pelkPercentDecode(current);
        if (next === null || next === current) break;
        current = next;
        id = idInForm(slash(current));
      }
    }
    idMemo.set(value, id);
    return id;
  };
  // The id of the identity piece `head` + ":" + `value`, worked out from the value where that
  // gives the same: a value repeats across a card's pieces and its links, the piece is a new
  // string each time. No pattern reaches across the ":" after a head of plain characters, and
  // the decodings leave such a head as it is; so the piece's id is that of ":" + value. And
  // that is the value's own id unless some form of the value starts with a "name=" of the
  // last pattern, which only a value starting with one of the names' initials, or with an
  // escape, can do.
  const PLAIN_HEAD = /^[A-Za-z0-9_.-]*$/;
  const NAME_INITIALS = 'nNpPcCiImM%+\\';
  const pieceIdMemo = pelkMemo('fast.pieceIds', '');
  const pieceStableIdOf = (head, value, piece) => {
    if (!PLAIN_HEAD.test(head)) return stableIdOf(piece);
    if (value === '' || NAME_INITIALS.indexOf(value[0]) === -1) return stableIdOf(value);
    let id = pieceIdMemo.get(value);
    if (id === undefined) {
      id = stableIdOf(':' + value);
      pieceIdMemo.set(value, id);
    }
    return id;
  };

  // A card's record depends only on its markup, its drawn text, the target and the page's
  // address (links resolve against it): polls and scroll turns read the same cards again and
  // again, and only a card that changed is worked out anew. The memo forgets a card whose
  // markup changed; the drawn text is compared here.
  const cardMemo = pelkElementMemo('fast.cards', String(mid) + ' ' + location.href);
  const records = [];
  const seen = new Set();
  for (const card of pelkSortByTop(pelkFindCards())) {
    const element = card.element;
    const known = cardMemo.get(element);
    if (known && known.rawText === card.rawText) {
      if (!seen.has(known.signature)) {
        seen.add(known.signature);
        records.push(known.record);
      }
      continue;
    }
    const text = pelkCollapse(card.rawText);
    const isAd = pelkIsAdvertisement(element, text, false);
    // The identity nodes hold every `a` of the card in document order, so the card's links
    // (`a[href]`) are among them; and since every alternative of the title selector names an
    // `a`, the first of them that matches it is the title element.
    const identityNodes = element.querySelectorAll(NODE_SELECTOR);
    const links = [];
    let titleElement = null;
    for (const node of identityNodes) {
      if (node.localName !== 'a') continue;
      if (node.hasAttribute('href')) links.push(node);
      if (titleElement === null && node.matches(PELK_TITLE_SELECTOR)) titleElement = node;
    }
    const title = pelkTitle(element, titleElement, links);
    const linkValues = links.map((link) => pelkLinkValues(link, false));
    const pieceParts = [];
    const pieces = pelkIdentityPieces(element, NODE_SELECTOR, false, identityNodes, pieceParts);
    // The resolved href, else the raw attribute, as already read with the link values.
    const hrefOf = (index) => linkValues[index][1] || linkValues[index][0];

    let matchSource = '';
    if (mid) {
      if (containsTarget(linkValues.map((values) => values.join('\n')).join('\n'))) {
        matchSource = 'link-mid-exact';
      } else if (containsTarget(pieces.join('\n'))) {
        matchSource = 'compact-mid-exact';
      }
    }

    let href = links.length > 0 ? hrefOf(0) : '';
    if (matchSource) {
      const index = linkValues.findIndex((values) => containsTarget(values.join('\n')));
      if (index !== -1) href = hrefOf(index);
    }

    // Up to three ids, from the link values and then the pieces, in that order.
    const stableIds = [];
    const take = (id) => {
      if (id && !stableIds.includes(id)) stableIds.push(id);
    };
    for (const values of linkValues) {
      for (const value of values) {
        if (stableIds.length < 3 && value) take(stableIdOf(value));
      }
    }
    for (let index = 0; index < pieces.length && stableIds.length < 3; index += 1) {
      take(pieceStableIdOf(pieceParts[2 * index], pieceParts[2 * index + 1], pieces[index]));
    }
    const titleKey = pelkCut(pelkCollapse(title), 100).toLowerCase();
    const pageIdentity = stableIds.length > 0
      ? 'ids:' + stableIds.join(',') + '|t:' + titleKey
      : 'txt:' + titleKey + '|' + pelkCut(text, 140).toLowerCase();

    const signature = href + '|' + title + '|' + pelkCut(text, 80);
    const record = {
      href,
      title,
      text: pelkCut(text, matchSource ? 1200 : 220),
      pageIdentity,
      isAd,
      matched: matchSource !== '',
      matchSource,
    };
    cardMemo.set(element, { rawText: card.rawText, signature, record });
    if (seen.has(signature)) continue;
    seen.add(signature);
    records.push(record);
  }
  return records;
}
