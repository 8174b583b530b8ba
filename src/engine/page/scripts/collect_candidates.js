// The full card reader. Returns the visible product cards, top to bottom and without
// duplicates, as [{href, title, text, isAd, matched, matchSource}]; text is cut to 1200
// characters. The target id ({targetMid}) is also found when a tracking link hides it:
// HTML-escaped, percent-encoded up to seven times, JSON-escaped or base64-encoded.
function collectCandidates(arg) {
  const mid = pelkUsableMid(arg && arg.targetMid);
  const MAX_FORMS = 350;
  const MAX_PERCENT_STEPS = 7;
  const MAX_IDENTITY_CHARS = 80000;
  const EXTRACTION_PATTERN =
    /https?:\\?\/\\?\/[^\s"'<>]+|(?:nvMid|productId|catalogId|itemId|mid)["'=:\\s%]+[0-9]{8,15}|[A-Za-z0-9+/_=-]{16,}/gi;
  const BASE64_PATTERN = /^[A-Za-z0-9+/_=-]+$/;
  const bounded = mid ? new RegExp('(?:^|[^0-9])' + mid + '(?:[^0-9]|$)') : null;

  // Character references resolved the way the parser does for a textarea's inner HTML.
  const decoder = document.createElement('textarea');
  const htmlDecode = (text) => {
    // Without "&", CR or NUL the parser would give the text back unchanged.
    if (!/[&\r\0]/.test(text)) return text;
    decoder.innerHTML = text;
    return decoder.value;
  };

  const utf8 = new TextDecoder('utf-8', { fatal: true });
  const base64Decode = (text) => {
    const trimmed = text.trim();
    const length = pelkCharCount(trimmed);
    if (length < 8 || length > 12000 || !BASE64_PATTERN.test(trimmed)) return null;
    let normal = trimmed.replace(/-/g, '+').replace(/_/g, '/');
    while (normal.length % 4 !== 0) normal += '=';
    let binary;
    try {
      binary = atob(normal);
    } catch (error) {
      return null;
    }
    const bytes = new Uint8Array(binary.length);
    for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
    try {
      return utf8.decode(bytes);
    } catch (error) {
      return binary;  // not UTF-8: one character per byte
    }
  };

  // True when some expanded form of `text` holds the id with no digit on either side.
  // The forms come from a first-in first-out queue, at most MAX_FORMS of them; the test
  // runs on each form as it is produced, so a match ends the expansion early.
  const containsTarget = (text) => {
    if (!bounded || !text) return false;
    const produced = new Set();
    const queue = [text];
    let head = 0;
    const push = (value) => {
      if (value && !produced.has(value)) queue.push(value);
    };
    while (head < queue.length && produced.size < MAX_FORMS) {
      const item = queue[head];
      head += 1;
      if (!item || produced.has(item)) continue;
      produced.add(item);
      if (item.indexOf(mid) !== -1 && bounded.test(item)) return true;

      const htmlDecoded = htmlDecode(item);
      if (htmlDecoded !== item) push(htmlDecoded);

      let decoded = item;
      for (let step = 0; step < MAX_PERCENT_STEPS; step += 1) {
        const next = pelkPercentDecode(decoded);
        if (next === null || next === decoded) break;
        decoded = next;
        push(decoded);
      }

      const sources = [item];
      if (decoded !== item) sources.push(decoded);
      if (htmlDecoded !== item && htmlDecoded !== decoded) sources.push(htmlDecoded);
      for (const source of sources) {
        let url = null;
        try {
          url = new URL(source, location.href);
        } catch (error) {
          url = null;
        }
        if (url) {
          push(url.pathname);
          push(url.search);
          push(url.hash);
          for (const [name, value] of url.searchParams) {
            push(name);
            push(value);
          }
        }
        for (const found of source.matchAll(EXTRACTION_PATTERN)) push(found[0]);
        const fromBase64 = base64Decode(source);
        if (fromBase64 !== null) push(fromBase64);
      }
    }
    return false;
  };

  const records = [];
  const seen = new Set();
  for (const card of pelkSortByTop(pelkFindCards())) {
    const element = card.element;
    const links = Array.from(element.querySelectorAll('a[href]'));
    const titleElement = pelkTitleElement(element);
    const title = pelkTitle(element, titleElement, links);
    const text = pelkCollapse(card.rawText);
    const linkValues = links.map((link) => pelkLinkValues(link, true));

    // Links first; the attribute text is expanded only when no link carries the id.
    let matchSource = '';
    if (mid) {
      if (containsTarget(linkValues.map((values) => values.join('\n')).join('\n'))) {
        matchSource = 'link-mid-exact';
      } else {
        const identity = pelkCut(pelkIdentityPieces(element, PELK_IDENTITY_NODE_SELECTOR, true).join('\n'),
                                 MAX_IDENTITY_CHARS);
        if (containsTarget(identity)) matchSource = 'compact-mid-exact';
      }
    }

    let representative = null;
    if (matchSource) {
      const index = linkValues.findIndex((values) => containsTarget(values.join('\n')));
      if (index !== -1) representative = links[index];
    }
    if (!representative) representative = titleElement || links[0] || null;
    const href = pelkResolvedHref(representative);

    const isAd = pelkIsAdvertisement(element, text, false);
    const image = element.querySelector('img');
    const imageSource = image ? image.currentSrc || image.src || '' : '';

    const signature = [href, title, imageSource, pelkCut(text, 100)].join('|');
    if (seen.has(signature)) continue;
    seen.add(signature);

    records.push({
      href,
      title,
      text: pelkCut(text, 1200),
      isAd,
      matched: matchSource !== '',
      matchSource,
    });
  }
  return records;
}
