// The tests' own reading of a results page: the cards as the engine's rules find them (selector
// pass, visible, a link, a price in won, innermost only, top to bottom), each with its ad flag,
// title and the texts in which a product id can hide.
(function () {
  var selectors = ['li[class*="product_item"]', 'div[class*="product_item"]', 'li[class*="basicList_item"]',
    'div[class*="basicList_item"]', 'li[class*="adProduct_item"]', 'div[class*="adProduct_item"]',
    'li[class*="list_basis"]', 'div[class*="list_basis"]', 'article[class*="product"]'];
  var adSelector = '[class*="ad_badge"],[class*="adBadge"],[class*="advertise"],[class*="adProduct"]';
  var identityNodes = 'a,[data-nv-mid],[data-mid],[data-product-id],[data-product-no],[data-catalog-id],[data-item-id]';
  var identityName = /(href|url|link|mid|product|catalog|item|channel|mall|merchant|store|id|no|number)/i;

  function visible(element) {
    var box = element.getBoundingClientRect();
    var style = getComputedStyle(element);
    return box.width > 20 && box.height > 20 && style.display !== 'none' && style.visibility !== 'hidden';
  }

  function collapse(text) { return (text || '').replace(/\s+/g, ' ').trim(); }

  var cards = [];
  var taken = new Set();
  selectors.forEach(function (selector) {
    document.querySelectorAll(selector).forEach(function (element) {
      if (taken.has(element)) return;
      if (visible(element) && element.querySelector('a[href]') && /[0-9,]+\s*원/.test((element.innerText || '').trim())) {
        taken.add(element);
        cards.push(element);
      }
    });
  });
  cards = cards.filter(function (card) {
    return !cards.some(function (other) { return other !== card && card.contains(other); });
  });
  var order = cards.map(function (card, index) {
    return { card: card, index: index, top: card.getBoundingClientRect().top + window.scrollY };
  });
  order.sort(function (a, b) { return a.top - b.top || a.index - b.index; });

  return order.map(function (item) {
    var card = item.card;
    var text = collapse(card.innerText);
    var isAd = card.matches(adSelector) || card.querySelector(adSelector) !== null ||
      /(^|\s)(광고|AD)(\s|$)/i.test(text.slice(0, 160));
    var titleElement = card.querySelector('a[class*="title"],a[class*="name"],[class*="title"] a,[class*="name"] a,strong a');
    var links = Array.prototype.map.call(card.querySelectorAll('a[href]'), function (link) {
      return [link.getAttribute('href'), link.href, link.getAttribute('data-href') || '',
        link.getAttribute('data-url') || ''].join('\n');
    }).join('\n');
    var attributes = [];
    [card].concat(Array.prototype.slice.call(card.querySelectorAll(identityNodes))).forEach(function (node) {
      Array.prototype.forEach.call(node.attributes, function (attribute) {
        if (identityName.test(attribute.name)) attributes.push(attribute.name + ':' + attribute.value);
      });
    });
    var props = [];
    [card].concat(Array.prototype.slice.call(card.querySelectorAll('*'))).forEach(function (node) {
      Object.keys(node).forEach(function (key) {
        if (key.indexOf('__reactProps$') === 0) props.push(JSON.stringify(node[key]));
      });
    });
    return {
      isAd: isAd,
      title: titleElement ? collapse(titleElement.innerText) : '',
      links: links,
      attributes: attributes.join('\n'),
      html: card.outerHTML,
      props: props.join('\n')
    };
  });
})
