// The state walk: the target's organic position according to the page's embedded state data
// (JSON scripts that hold the MID, and the known state globals). Product arrays are scored and
// their product-like elements numbered; objects carrying an explicit rank count when no array
// holds the target. Gives {rank, title, path, source, matchKey, matchValue, score | rankKey,
// confirmations} or null. Needs the lookup rules before it.
(arg) => {
  const B = PELK_B;
  const mid = String((arg && arg.targetMid) == null ? '' : arg.targetMid).trim();
  if (!mid) return null;
  let limit = Math.floor(Number(arg && arg.rankLimit));
  if (!Number.isFinite(limit)) limit = 40;
  limit = limit < 1 ? 1 : limit > 120 ? 120 : limit;

  const ID_KEYS = [
    'nvMid', 'nvmid', 'nv_mid', 'mid', 'catalogId', 'catalogID', 'catalogNo', 'catalogNumber', 'productId',
    'productID', 'productNo', 'productNumber', 'itemId', 'itemNo', 'channelProductNo', 'channelProductId',
    'mallProductId', 'mallProductNo', 'merchantProductId', 'merchantProductNo', 'originalProductId',
    'originalProductNo', 'smartstoreProductId', 'smartStoreProductId', 'storeProductId', 'storeProductNo',
  ];
  const RANK_KEYS = [
    'rank', 'ranking', 'displayRank', 'exposeRank', 'exposureRank', 'position', 'displayPosition', 'order',
    'exposeOrder', 'productRank',
  ];
  const TITLE_KEYS = ['productName', 'productTitle', 'title', 'name', 'itemName'];
  const PRICE_KEYS = ['price', 'lowPrice', 'salePrice', 'mallPrice', 'mobileLowPrice'];
  const AD_KEYS = ['isAd', 'ad', 'advertise', 'advertisement', 'adProduct', 'isAdvertisement'];
  const AREA_KEYS = ['area', 'section', 'moduleType', 'listType', 'type', 'ad', 'isAd'];
  const AD_WORDS = ['true', '1', 'y', 'yes', 'ad', '광고'];
  const EXCLUDED_AREA = /recommend|related|similar|연관|추천|advert|adproduct|광고/;
  const FAVOURED_PATH = /product|item|list|search|result|basic/;
  const PRODUCT_KEY_NAMES = /product|item|catalog|mall|price|nv.?mid/;
  const LOOSE_ID_WORD = /product|item|catalog|channel|mall|merchant|store/;
  const LOOSE_ID_END = /(id|no|number|mid)$/;
  const MAX_DEPTH = 16;
  const MAX_OBJECTS = 300000;
  const ROOT_GLOBALS = ['__NEXT_DATA__', '__APOLLO_STATE__', '__INITIAL_STATE__', '__PRELOADED_STATE__', '__NUXT__'];

  const isTarget = (value) =>
    (typeof value === 'string' || typeof value === 'number') && String(value).trim() === mid;
  const own = (object, key) => {
    try {
      return B.hasOwn(object, key) ? object[key] : undefined;
    } catch (error) {
      return undefined;
    }
  };
  const keysOf = (object) => {
    try {
      return B.keys(object);
    } catch (error) {
      return [];
    }
  };

  const exactIdentifier = (object) => {
    for (let index = 0; index < ID_KEYS.length; index += 1) {
      const value = own(object, ID_KEYS[index]);
      if (isTarget(value)) return { key: ID_KEYS[index], value: String(value) };
    }
    const keys = keysOf(object);
    for (let index = 0; index < keys.length; index += 1) {
      const lower = keys[index].toLowerCase();
      if (!B.regexTest(LOOSE_ID_WORD, lower) || !B.regexTest(LOOSE_ID_END, lower)) continue;
      const value = own(object, keys[index]);
      if (isTarget(value)) return { key: keys[index], value: String(value) };
    }
    return null;
  };

  const titleOf = (object) => {
    for (let index = 0; index < TITLE_KEYS.length; index += 1) {
      const value = own(object, TITLE_KEYS[index]);
      if (typeof value === 'string' && value.trim().length >= 2) return value.trim();
    }
    return '';
  };

  const hasPrice = (object) => {
    for (let index = 0; index < PRICE_KEYS.length; index += 1) {
      const value = own(object, PRICE_KEYS[index]);
      if (typeof value === 'number' && value > 0) return true;
      if (typeof value === 'string' && /[0-9]/.test(value)) return true;
    }
    return false;
  };

  const advertised = (object) => {
    for (let index = 0; index < AD_KEYS.length; index += 1) {
      const value = own(object, AD_KEYS[index]);
      if (value === true || value === 1) return true;
      if (typeof value === 'string' && AD_WORDS.indexOf(value.trim().toLowerCase()) >= 0) return true;
    }
    return false;
  };

  const plainObject = (value) => {
    if (value === null || typeof value !== 'object' || B.isArray(value)) return false;
    const prototype = B.getPrototypeOf(value);
    return prototype === null || prototype === Object.prototype || B.getPrototypeOf(prototype) === null;
  };

  const looksLikeProduct = (object, path) => {
    if (!plainObject(object)) return false;
    if (!titleOf(object) || !hasPrice(object) || advertised(object)) return false;
    const area = [];
    for (let index = 0; index < AREA_KEYS.length; index += 1) {
      const value = own(object, AREA_KEYS[index]);
      if (value !== undefined && value !== null) area.push(String(value));
    }
    area.push(path);
    if (B.regexTest(EXCLUDED_AREA, area.join(' ').toLowerCase())) return false;
    return B.regexTest(PRODUCT_KEY_NAMES, keysOf(object).join(' ').toLowerCase());
  };

  const arrayHits = [];
  const explicitHits = [];

  const inspectArray = (array, path) => {
    if (array.length < 2) return;
    const lowerPath = path.toLowerCase();
    const inspected = array.length < 2 * limit ? array.length : 2 * limit;
    const products = [];
    for (let index = 0; index < inspected; index += 1) {
      const element = array[index];
      if (looksLikeProduct(element, path + '/' + index)) products.push({ element, index });
    }
    if (products.length < 2) return;
    let score = products.length;
    if (B.regexTest(FAVOURED_PATH, lowerPath)) score += 20;
    if (B.regexTest(EXCLUDED_AREA, lowerPath)) score -= 100;
    if (array.length >= 10 && array.length <= (limit > 80 ? limit : 80)) score += 10;
    if (score <= 0) return;
    const numbered = products.length < limit ? products.length : limit;
    for (let rank = 1; rank <= numbered; rank += 1) {
      const { element, index } = products[rank - 1];
      const identifier = exactIdentifier(element);
      if (identifier === null) continue;
      arrayHits.push({
        rank,
        title: titleOf(element),
        path: path + '/' + index,
        source: 'page-state-array-index',
        matchKey: identifier.key,
        matchValue: identifier.value,
        score,
      });
    }
  };

  const inspectObject = (object, path) => {
    const identifier = exactIdentifier(object);
    if (identifier === null || !looksLikeProduct(object, path)) return;
    for (let index = 0; index < RANK_KEYS.length; index += 1) {
      const value = own(object, RANK_KEYS[index]);
      if (typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= limit) {
        explicitHits.push({
          rank: value,
          title: titleOf(object),
          path,
          source: 'page-state-explicit-rank',
          matchKey: identifier.key,
          matchValue: identifier.value,
          rankKey: RANK_KEYS[index],
        });
        return;
      }
    }
  };

  const seen = new B.Set();
  let visited = 0;
  const walk = (value, path, depth) => {
    if (value === null || typeof value !== 'object' || depth > MAX_DEPTH) return;
    if (B.setHas(seen, value) || visited >= MAX_OBJECTS) return;
    if (typeof Node === 'function' && value instanceof Node) return;
    B.setAdd(seen, value);
    visited += 1;
    if (B.isArray(value)) {
      inspectArray(value, path);
      for (let index = 0; index < value.length; index += 1) walk(value[index], path + '/' + index, depth + 1);
      return;
    }
    inspectObject(value, path);
    const keys = keysOf(value);
    for (let index = 0; index < keys.length; index += 1) {
      let child;
      try {
        child = value[keys[index]];
      } catch (error) {
        continue;
      }
      walk(child, path + '/' + keys[index], depth + 1);
    }
  };

  const scripts = document.getElementsByTagName('script');
  for (let index = 0; index < scripts.length; index += 1) {
    const script = scripts[index];
    const text = String(script.textContent || '').trim();
    if (text.length < 20 || text.length > 12000000 || B.indexOf(text, mid, 0) < 0) continue;
    const type = String(script.getAttribute('type') || '').trim().toLowerCase();
    if (type !== 'application/json' && text[0] !== '{' && text[0] !== '[') continue;
    let parsed;
    try {
      parsed = B.parse(text);
    } catch (error) {
      continue;
    }
    walk(parsed, 'script', 0);
  }
  for (let index = 0; index < ROOT_GLOBALS.length; index += 1) {
    let value;
    try {
      value = window[ROOT_GLOBALS[index]];
    } catch (error) {
      continue;
    }
    if (value !== undefined && value !== null) walk(value, 'window.' + ROOT_GLOBALS[index], 0);
  }

  const cutPath = (path) => (path.length > 300 ? path.slice(path.length - 300) : path);
  if (arrayHits.length > 0) {
    let best = arrayHits[0];
    for (let index = 1; index < arrayHits.length; index += 1) {
      const hit = arrayHits[index];
      if (hit.score > best.score || (hit.score === best.score && hit.rank < best.rank)) best = hit;
    }
    let confirmations = 0;
    for (let index = 0; index < arrayHits.length; index += 1) {
      if (arrayHits[index].rank === best.rank) confirmations += 1;
    }
    return { ...best, path: cutPath(best.path), confirmations };
  }
  if (explicitHits.length > 0) {
    const counts = new Map();
    for (let index = 0; index < explicitHits.length; index += 1) {
      const rank = explicitHits[index].rank;
      counts.set(rank, (counts.get(rank) || 0) + 1);
    }
    let bestRank = 0;
    let bestCount = 0;
    counts.forEach((count, rank) => {
      if (count > bestCount || (count === bestCount && rank < bestRank)) {
        bestRank = rank;
        bestCount = count;
      }
    });
    let first = null;
    for (let index = 0; index < explicitHits.length && first === null; index += 1) {
      if (explicitHits[index].rank === bestRank) first = explicitHits[index];
    }
    return { ...first, path: cutPath(first.path), confirmations: bestCount };
  }
  return null;
}
