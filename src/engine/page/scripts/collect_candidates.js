// The full card reader. Returns the visible product cards, top to bottom and without
// duplicates, as [{href, title, text, isAd, matched, matchSource}]; text is cut to 1200
// characters. The target id ({targetMid}) is also found when a tracking link hides it:
// HTML-escaped, percent-encoded up to seven times, JSON-escaped or base64-encoded; each link
// value and each identity attribute is expanded on its own.
function collectCandidates(arg) {
  const mid = pelkUsableMid(arg && arg.targetMid);
  const MAX_FORMS = 350;
  const MAX_PERCENT_STEPS = 7;
  const MAX_IDENTITY_CHARS = 80000;
  const EXTRACTION_PATTERN =
    /https?:\\?\/\\?\/[^\s"'<>]+|(?:nvMid|productId|catalogId|itemId|mid)["'=:\\s%]+[0-9]{8,15}|[A-Za-z0-9+/_=-]{16,}/gi;
  const BASE64_PATTERN = /^[A-Za-z0-9+/_=-]+$/;
  const bounded = mid ? new RegExp('(?:^|[^0-9])' + mid + '(?:[^0-9]|$)') : null;

  // Character references resolved the way the parser does for a textarea's inner HTML. The
  // parser is only asked when the text could hold a reference (a "&" before "#", before a
  // name and ";", or before one of the names that also work without ";"), a CR or a NUL; for
  // any other text it would give the text back unchanged. Query strings ("&nvMid=") are the
  // common case and never need it.
  const MAYBE_REFERENCE = new RegExp(
    '[\r\0]|&(?:#|[A-Za-z0-9]+;|' +
      'AElig|AMP|Aacute|Acirc|Agrave|Aring|Atilde|Auml|COPY|Ccedil|ETH|Eacute|Ecirc|Egrave|Euml|GT|' +
      'Iacute|Icirc|Igrave|Iuml|LT|Ntilde|Oacute|Ocirc|Ograve|Oslash|Otilde|Ouml|QUOT|REG|THORN|' +
      'Uacute|Ucirc|Ugrave|Uuml|Yacute|aacute|acirc|acute|aelig|agrave|amp|aring|atilde|auml|' +
      'brvbar|ccedil|cedil|cent|copy|curren|deg|divide|eacute|ecirc|egrave|eth|euml|frac12|' +
      'frac14|frac34|gt|iacute|icirc|iexcl|igrave|iquest|iuml|laquo|lt|macr|micro|middot|nbsp|' +
      'not|ntilde|oacute|ocirc|ograve|ordf|ordm|oslash|otilde|ouml|para|plusmn|pound|quot|raquo|' +
      'reg|sect|shy|sup1|sup2|sup3|szlig|thorn|times|uacute|ucirc|ugrave|uml|uuml|yacute|yen|yuml)');
  const decoder = document.createElement('textarea');
  const htmlDecode = (text) => {
    if (!MAYBE_REFERENCE.test(text)) return text;
    decoder.innerHTML = text;
    return decoder.value;
  };

  const strictUtf8 = new TextDecoder('utf-8', { fatal: true });
  const lenientUtf8 = new TextDecoder('utf-8');
  const base64Decode = (text) => {
    const trimmed = text.trim();
    // The alphabet is ASCII, so the length in characters is the string's length.
    if (trimmed.length < 8 || trimmed.length > 12000 || !BASE64_PATTERN.test(trimmed)) return null;
    let normal = trimmed.replace(/-/g, '+').replace(/_/g, '/');
    while (normal.length % 4 !== 0) normal += '=';
    // The cases in which atob throws, tested beforehand: up to two "=" may end the text, none
    // may stand elsewhere, and the rest must not leave a single character over.
    const body = normal.replace(/={1,2}$/, '');
    if (body.indexOf('=') !== -1 || body.length % 4 === 1) return null;
    let binary;
    try {
      binary = atob(normal);
    } catch (error) {
      return null;
    }
    const bytes = new Uint8Array(binary.length);
    for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
    // Random base64 is rarely UTF-8, and a throwing decoder is slow: decode leniently and take
    // the result unless a replacement character shows that the bytes were not UTF-8. Only
    // bytes that spell U+FFFD themselves need the strict decoder to tell.
    const lenient = lenientUtf8.decode(bytes);
    if (lenient.indexOf('\uFFFD') === -1) return lenient;
    if (binary.indexOf('\xEF\xBF\xBD') === -1) return binary;  // not UTF-8: one character per byte
    try {
      return strictUtf8.decode(bytes);
    } catch (error) {
      return binary;
    }
  };

  // The decodings of one item: its HTML decoding and its percent-decoding steps. The same
  // strings turn up in many texts of a page (a link's values, its attributes, its URL
  // parts) and again at every reading while the page scrolls, so what each string yields is
  // worked out once.
  const itemMemo = pelkMemo('full.decodings', '');
  const decodingsOf = (item) => {
    let entry = itemMemo.get(item);
    if (entry) return entry;
    const steps = [];
    let decoded = item;
    // Without "%" or "+" a decoding step changes nothing.
    if (item.indexOf('%') !== -1 || item.indexOf('+') !== -1) {
      for (let step = 0; step < MAX_PERCENT_STEPS; step += 1) {
        // Once neither is left, a further step could only give the same text back.
        if (step > 0 && decoded.indexOf('%') === -1 && decoded.indexOf('+') === -1) break;
        const next = pelkPercentDecode(decoded);
        if (next === null || next === decoded) break;
        decoded = next;
        steps.push(decoded);
      }
    }
    entry = { htmlDecoded: htmlDecode(item), steps, decoded };
    itemMemo.set(item, entry);
    return entry;
  };

  // The names and decoded values of a query, in order, as URLSearchParams gives them
  // (form encoding: "+" is a blank, a "%" without two hex digits stays, bytes read as UTF-8
  // with replacement characters). Building URLSearchParams objects is what made this slow.
  const encoder = new TextEncoder();
  const formDecoder = new TextDecoder('utf-8', { ignoreBOM: true });
  const hex = (byte) =>
    byte >= 48 && byte <= 57 ? byte - 48 : byte >= 65 && byte <= 70 ? byte - 55 : byte >= 97 && byte <= 102 ? byte - 87 : -1;
  const formDecode = (text) => {
    if (text.indexOf('%') === -1) return text.indexOf('+') === -1 ? text : text.replace(/\+/g, ' ');
    const blanked = text.replace(/\+/g, ' ');
    // Well-formed escapes of valid UTF-8 decode the same either way, and decodeURIComponent
    // is much faster; it refuses everything else, which then takes the byte path.
    try {
      return decodeURIComponent(blanked);
    } catch (error) {
      // fall through
    }
    const bytes = encoder.encode(blanked);
    const out = new Uint8Array(bytes.length);
    let length = 0;
    for (let index = 0; index < bytes.length; index += 1) {
      if (bytes[index] === 37 && index + 2 < bytes.length) {
        const high = hex(bytes[index + 1]);
        const low = hex(bytes[index + 2]);
        if (high >= 0 && low >= 0) {
          out[length] = high * 16 + low;
          length += 1;
          index += 2;
          continue;
        }
      }
      out[length] = bytes[index];
      length += 1;
    }
    return formDecoder.decode(out.subarray(0, length));
  };
  const queryParameters = (search, found) => {
    const query = search.charAt(0) === '?' ? search.slice(1) : search;
    if (!query) return;
    for (const sequence of query.split('&')) {
      if (!sequence) continue;
      const equals = sequence.indexOf('=');
      const name = equals === -1 ? sequence : sequence.slice(0, equals);
      const value = equals === -1 ? '' : sequence.slice(equals + 1);
      found.push(formDecode(name), formDecode(value));
    }
  };

  // The text as a URL relative to the page's address, or null. URL.parse answers null where
  // the constructor would throw, which is much cheaper; older browsers lack it.
  const pageAddress = location.href;
  const parseUrl = typeof URL.parse === 'function'
    ? (text) => URL.parse(text, pageAddress)
    : (text) => {
      try {
        return new URL(text, pageAddress);
      } catch (error) {
        return null;
      }
    };

  // What one text adds to the queue: its URL parts, its extraction matches, its base64 decoding.
  const sourceMemo = pelkMemo('full.yields', pageAddress);
  const yieldOf = (source) => {
    let found = sourceMemo.get(source);
    if (found) return found;
    found = [];
    const url = parseUrl(source);
    if (url) {
      found.push(url.pathname, url.search, url.hash);
      queryParameters(url.search, found);
    }
    // A global match() lists the matched texts without building a match object for each.
    const extracted = source.match(EXTRACTION_PATTERN);
    if (extracted) {
      for (const piece of extracted) found.push(piece);
    }
    const fromBase64 = base64Decode(source);
    if (fromBase64 !== null) found.push(fromBase64);
    sourceMemo.set(source, found);
    return found;
  };

  // True when some expanded form of `text` holds the id with no digit on either side; the
  // answer depends on the target id and, through relative URLs, the page's address.
  const targetMemo = pelkMemo('full.contains', mid + ' ' + pageAddress);
  const containsTarget = (text) => {
    if (!bounded || !text) return false;
    let known = targetMemo.get(text);
    if (known === undefined) {
      known = expandsToTarget(text);
      targetMemo.set(text, known);
    }
    return known;
  };
  // The forms come from a first-in first-out queue, at most MAX_FORMS of them; the test
  // runs on each form as it is produced, so a match ends the expansion early.
  const expandsToTarget = (text) => {
    // The queue keeps each text once, at its first arrival: a repeat would be skipped when
    // taken anyway, so the queue's order is the order in which the forms are produced.
    const queue = [text];
    const queued = new Set(queue);
    const push = (value) => {
      if (value && !queued.has(value)) {
        queued.add(value);
        queue.push(value);
      }
    };
    for (let head = 0; head < queue.length && head < MAX_FORMS; head += 1) {
      const item = queue[head];
      if (item.indexOf(mid) !== -1 && bounded.test(item)) return true;
      // Once the queue already holds every form that will be taken, what this item would
      // add lies beyond the limit: the rest only needs testing.
      if (queue.length >= MAX_FORMS) continue;

      const { htmlDecoded, steps, decoded } = decodingsOf(item);
      if (htmlDecoded !== item) push(htmlDecoded);
      for (const step of steps) push(step);

      for (const value of yieldOf(item)) push(value);
      if (decoded !== item) {
        for (const value of yieldOf(decoded)) push(value);
      }
      if (htmlDecoded !== item && htmlDecoded !== decoded) {
        for (const value of yieldOf(htmlDecoded)) push(value);
      }
    }
    return false;
  };

  // Each value is expanded on its own. Joined into one text, the URL parser drops the line
  // breaks between them and fuses the end of one value with the start of the next (which can
  // spell an id that no value holds), one broken escape stops the percent-decoding of all of
  // them, and a card with many links spends the form limit before it reaches its last link.
  const holdsTarget = (values) => values.some(containsTarget);
  // The pieces within the first MAX_IDENTITY_CHARS characters of their text joined by line
  // breaks, the last one cut where that text would end.
  const identityHoldsTarget = (pieces) => {
    let left = MAX_IDENTITY_CHARS;
    for (const piece of pieces) {
      if (left <= 0) return false;
      if (containsTarget(pelkCut(piece, left))) return true;
      left -= pelkCharCount(piece) + 1;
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

    // Links first; the attribute pieces are expanded only when no link carries the id.
    let matchSource = '';
    if (mid) {
      if (linkValues.some(holdsTarget)) {
        matchSource = 'link-mid-exact';
      } else if (identityHoldsTarget(pelkIdentityPieces(element, PELK_IDENTITY_NODE_SELECTOR, true))) {
        matchSource = 'compact-mid-exact';
      }
    }

    let representative = null;
    if (matchSource) {
      const index = linkValues.findIndex(holdsTarget);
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
