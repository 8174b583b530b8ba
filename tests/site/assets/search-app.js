// The results page's own script: renders the product list from the embedded page state in lazy
// batches, draws the pagination bar, and on a page-number click fetches the search API and
// replaces the list in place (no new document), the way the live site behaves.
(function () {
  'use strict';

  var stateElement = document.getElementById('__NEXT_DATA__');
  var next = JSON.parse(stateElement.textContent);
  window.__NEXT_DATA__ = next;  // stays as the first document's data after in-place changes
  var config = next.runtimeConfig;
  var classes = config.classes;
  var variant = config.variant;
  var lazy = config.lazy;
  var barForm = config.barForm || 'site';         // 'plain': a bar without the site's class names
  var cardForm = config.cardForm || 'site';       // 'plain': cards are bare li/article elements
  var numberDecoys = !!config.numberDecoys;       // small number links in cards, outside any page run
  var lagTimings = { bar_first: true, list_first: true, together: true };

  var listElement = document.getElementById('search-list');
  var barElement = document.getElementById('search-pagination');
  // Frameworks of two generations keep per-element data under these property names.
  var propsKey = (config.framework === 'react16' ? '__reactEventHandlers$' : '__reactProps$') +
    Math.random().toString(36).slice(2, 13);
  var initialList = next.props.pageProps.initialState.products.list;

  // Wrapped state entries ({slot, item}) carry the record in `item`.
  function unwrap(list) {
    return list.map(function (entry) { return entry && entry.item && entry.item.ui ? entry.item : entry; });
  }

  var state = {
    query: config.query,
    size: config.pagingSize,
    listPage: config.pagingIndex,   // the page whose products the list shows
    barPage: config.pagingIndex,    // the page the bar marks as current
    entries: unwrap(initialList),
    rendered: 0,
    generation: 0,
    loadTimer: null,
    barTimer: null,
    controller: null,
    skeleton: null,
    turn: 0                         // counts page changes; drawing a list does not
  };

  // The live store: the document's list as it came, then each in-place page's answer.
  function publishState(products) {
    window.__INITIAL_STATE__ = {
      search: {
        query: state.query,
        pagingIndex: state.listPage,
        pagingSize: state.size,
        products: products
      }
    };
  }

  function between(low, high) {
    return low + Math.floor(Math.random() * (high - low + 1));
  }

  function element(tag, className, attributes, children) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (attributes) {
      Object.keys(attributes).forEach(function (name) {
        if (attributes[name] !== undefined && attributes[name] !== null) node.setAttribute(name, attributes[name]);
      });
    }
    (children || []).forEach(function (child) {
      if (child === null || child === undefined) return;
      node.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
    });
    return node;
  }

  function anchor(className, link, children) {
    return element('a', className, link, children);
  }

  function pageUrl(path, page, size) {
    return path + '?query=' + encodeURIComponent(state.query) + '&pagingIndex=' + page + '&pagingSize=' +
      (size || state.size) + '&productSet=total&sort=rel&viewType=list';
  }

  // ---- cards ----------------------------------------------------------------------------------

  function adLabel(view) {
    if (view.kind !== 'ad') return null;
    switch (view.label) {
      case 'badge': return element('span', classes.badge, null, ['광고']);
      case 'badge_class': return element('em', classes.badgeClass, null, ['광고']);
      case 'advertise': return element('span', classes.advertise, null, ['AD']);
      case 'text_ad': return element('div', classes.label, null, ['AD ']);
      default: return element('div', classes.label, null, ['광고 ']);
    }
  }

  function textLabelFirst(view) {
    return view.kind === 'ad' && (view.label === 'text_korean' || view.label === 'text_ad');
  }

  function priceBlock(view) {
    return element('div', classes.priceBox, null, [
      element('strong', classes.price, null, [element('span', classes.priceNum, null, [view.price]), '원']),
      ' ',
      element('span', classes.delivery, null, [view.delivery])
    ]);
  }

  function etcBlock(view, position) {
    var parts = [];
    // A wish-count link whose number a careless page-button search would take for a page.
    if (numberDecoys) parts.push('찜 ', anchor(classes.etc + '_zzim', { href: '#zzim' }, [String(1 + position % 10)]), ' · ');
    if (view.reviews) parts.push('리뷰 ', element('em', null, null, [view.reviews]), ' · ');
    parts.push('구매 ', element('em', null, null, [view.purchases]), ' · 등록일 ' + view.registered);
    return element('div', classes.etc, null, parts);
  }

  function imageBlock(view) {
    return element('div', classes.imgArea, null, [
      anchor(classes.thumb, view.links.image, [
        element('img', classes.img, { src: view.image, alt: view.title, width: '120', height: '120', loading: 'lazy' })
      ])
    ]);
  }

  function mallBlock(view) {
    return element('div', classes.mallArea, null, [anchor(classes.mallLink, view.links.mall, [view.mall])]);
  }

  function cardClass(view) {
    if (view.kind !== 'ad') return classes.item;
    if (variant === 3 && view.label !== 'text_ad' && view.label !== 'text_korean') {
      return classes.adItem + ' ' + classes.adMark;
    }
    return classes.adItem;
  }

  function buildCard(record, position) {
    var view = record.ui;
    var label = adLabel(view);
    var first = textLabelFirst(view) ? label : null;
    var badge = first ? null : label;
    var titleLink = anchor(classes.titleLink, Object.assign({ title: view.title }, view.links.title), [view.title]);
    var inner;
    var card;
    if (variant === 3) {
      inner = element('div', classes.inner, view.innerAttrs, [
        first,
        imageBlock(view),
        element('div', classes.info, null, [
          badge,
          element('strong', classes.titleBox, null, [titleLink]),
          priceBlock(view),
          etcBlock(view, position),
          mallBlock(view)
        ])
      ]);
      card = element('article', cardClass(view), view.cardAttrs, [inner]);
    } else if (variant === 1) {
      inner = element('div', classes.inner, view.innerAttrs, [
        first,
        imageBlock(view),
        element('div', classes.info, null, [
          element('div', classes.titleBox, null, [titleLink]),
          badge,
          priceBlock(view),
          etcBlock(view, position)
        ]),
        mallBlock(view)
      ]);
      card = element('div', cardClass(view), view.cardAttrs, [inner]);
    } else {
      inner = element('div', classes.inner, view.innerAttrs, [
        first,
        imageBlock(view),
        element('div', classes.info, null, [
          badge,
          element('div', classes.titleBox, null, [titleLink]),
          priceBlock(view),
          etcBlock(view, position)
        ]),
        mallBlock(view)
      ]);
      card = element('div', cardClass(view), view.cardAttrs, [inner]);
    }
    var props = { className: card.className, onClick: function () {}, children: null };
    var linkProps = { className: titleLink.className, href: titleLink.getAttribute('href'), onClick: function () {} };
    if (view.props) (view.props.on === 'title' ? linkProps : props).item = view.props.item;
    if (view.cardProps) Object.assign(props, view.cardProps);
    card[propsKey] = props;
    titleLink[propsKey] = linkProps;
    if (cardForm === 'plain') return plainCard(card);
    if (variant === 2) {
      return element('li', classes.wrap, null, [card]);
    }
    return card;
  }

  // The card as a bare list item (an article in the article layout) under a class name no reader
  // knows; what is inside it, the ad badges among it, stays as it is.
  function plainCard(card) {
    var node = element(variant === 3 ? 'article' : 'li', 'rs_entry', null, []);
    Array.prototype.slice.call(card.attributes).forEach(function (attribute) {
      if (attribute.name !== 'class') node.setAttribute(attribute.name, attribute.value);
    });
    while (card.firstChild) node.appendChild(card.firstChild);
    node[propsKey] = card[propsKey];
    return node;
  }

  // ---- lazy rendering -------------------------------------------------------------------------

  function ensureSkeleton() {
    if (state.rendered >= state.entries.length) {
      if (state.skeleton && state.skeleton.parentNode) state.skeleton.parentNode.removeChild(state.skeleton);
      state.skeleton = null;
      return;
    }
    if (!state.skeleton) {
      var boxes = [];
      for (var index = 0; index < 3; index += 1) boxes.push(element('div', classes.skeleton, { 'aria-hidden': 'true' }));
      state.skeleton = element(variant === 2 ? 'li' : 'div', classes.sentinel, null, boxes);
    }
    listElement.appendChild(state.skeleton);
    observer.observe(state.skeleton);
  }

  // ---- wide pages: late-filled slots and cards dropped far above the viewport ------------------

  var SLOT_HEIGHT = 152;

  // Wide pages only unless the scenario sets a smaller `slot_min_size`: on a page of 40 read whole
  // at every look, an empty slot shifts the cards below it.
  function slotsEnabled() {
    return lazy.slotFillMax > 0 && state.size >= (lazy.slotMinSize || lazy.dropMinSize);
  }

  function dropsEnabled() {
    return lazy.dropAboveScreens > 0 && state.size >= lazy.dropMinSize;
  }

  // A card's place before it is drawn: the card's own height, nothing a reader takes for a card.
  function buildSlot(record, position) {
    var slot = element(variant === 2 ? 'li' : 'div', 'slot_placeholder__pd', { 'data-slot': '1' }, []);
    slot.style.height = SLOT_HEIGHT + 'px';
    slot.style.minHeight = SLOT_HEIGHT + 'px';
    slot.style.padding = '0';
    slot.__record = record;
    slot.__position = position;
    slot.__generation = state.generation;
    slotObserver.observe(slot);
    return slot;
  }

  var slotObserver = new IntersectionObserver(function (records) {
    records.forEach(function (record) {
      var slot = record.target;
      if (!record.isIntersecting || slot.__timer) return;
      slot.__timer = setTimeout(function () {
        slotObserver.unobserve(slot);
        if (slot.__generation !== state.generation || slot.parentNode !== listElement) return;
        listElement.replaceChild(buildCard(slot.__record, slot.__position), slot);
      }, between(lazy.slotFillMin, lazy.slotFillMax));
    });
  });

  // Cards far above the viewport give their place to a spacer of the same height; a virtual list
  // puts them back when the spacer comes near the viewport again.
  function dropFarCards() {
    if (!dropsEnabled()) return;
    var limit = -lazy.dropAboveScreens * window.innerHeight;
    Array.prototype.slice.call(listElement.children).forEach(function (child) {
      if (child === state.skeleton || child.getAttribute('data-slot') === '1') return;
      var box = child.getBoundingClientRect();
      if (child.getAttribute('data-dropped') === '1') {
        if (lazy.dropRestore && box.bottom >= limit && child.__card) listElement.replaceChild(child.__card, child);
        return;
      }
      if (child.getAttribute('aria-hidden') === 'true' || box.bottom >= limit) return;
      var spacer = element('div', null, { 'data-dropped': '1', 'aria-hidden': 'true' }, []);
      spacer.style.height = box.height + 'px';
      spacer.style.minHeight = '0';
      spacer.style.padding = '0';
      spacer.style.border = '0';
      spacer.__card = child;
      listElement.replaceChild(spacer, child);
    });
  }

  function renderBatch(count, fresh) {
    var fragment = document.createDocumentFragment();
    var end = Math.min(state.entries.length, state.rendered + count);
    for (var index = state.rendered; index < end; index += 1) {
      fragment.appendChild(slotsEnabled() ? buildSlot(state.entries[index], index) : buildCard(state.entries[index], index));
    }
    state.rendered = end;
    if (state.skeleton && state.skeleton.parentNode === listElement) {
      listElement.insertBefore(fragment, state.skeleton);
    } else {
      listElement.appendChild(fragment);
    }
    ensureSkeleton();
    // A new list is drawn before the page scrolls back to its top: nothing of it is far above yet.
    if (!fresh) dropFarCards();
    beacon('/beacon/imp', { p: state.listPage, n: state.rendered });
  }

  function scheduleMore() {
    if (state.loadTimer !== null || state.rendered >= state.entries.length || !state.skeleton) return;
    var top = state.skeleton.getBoundingClientRect().top;
    if (top - window.innerHeight > 250) return;
    var generation = state.generation;
    state.loadTimer = setTimeout(function () {
      state.loadTimer = null;
      if (generation !== state.generation) return;
      renderBatch(between(lazy.batchMin, lazy.batchMax));
      scheduleMore();
    }, between(lazy.delayMin, lazy.delayMax));
  }

  var observer = new IntersectionObserver(function (records) {
    if (records.some(function (record) { return record.isIntersecting; })) scheduleMore();
  }, { rootMargin: '0px 0px 250px 0px' });

  function showList(entries) {
    state.generation += 1;
    if (state.loadTimer !== null) clearTimeout(state.loadTimer);
    state.loadTimer = null;
    Array.prototype.slice.call(listElement.children).forEach(function (child) {
      if (child.getAttribute('aria-hidden') !== 'true' || child === state.skeleton ||
          child.getAttribute('data-dropped') === '1') {
        listElement.removeChild(child);
      }
    });
    if (state.skeleton) observer.unobserve(state.skeleton);
    state.skeleton = null;
    state.entries = entries;
    state.rendered = 0;
    renderBatch(Math.min(lazy.initial, entries.length), true);
  }

  // ---- pagination bar -------------------------------------------------------------------------

  function pageElement(page, current) {
    var node;
    if (barForm === 'plain') {
      node = element('a', 'pager_link' + (current ? ' is-active' : ''),
        { href: pageUrl('/search/all', page), 'aria-current': current ? 'page' : null }, [String(page)]);
    } else if (variant === 1 && current) {
      node = element('strong', classes.pageBtn + ' ' + classes.pageCurrent, null, [
        element('span', 'blind', null, ['현재 페이지']), String(page)
      ]);
    } else if (variant === 2) {
      node = element('button', classes.pageBtn, { type: 'button', 'aria-current': current ? 'true' : null }, [String(page)]);
    } else if (variant === 3) {
      node = element('a', classes.pageBtn + (current ? ' ' + classes.pageOn : ''), { href: pageUrl('/search/all', page) },
        [String(page)]);
    } else {
      node = element('a', classes.pageBtn + (current ? ' active' : ''),
        { href: pageUrl('/search/all', page), 'aria-current': current ? 'page' : null }, [String(page)]);
    }
    node.__page = page;
    return node;
  }

  function renderBar(current) {
    state.barPage = current;
    while (barElement.firstChild) barElement.removeChild(barElement.firstChild);
    var total = config.totalPages;
    if (total < 1) return;
    var first = Math.floor((current - 1) / 10) * 10 + 1;
    var last = Math.min(first + 9, total);
    if (first > 1) {
      var previous = element('a', barForm === 'plain' ? 'pager_prev' : classes.prev, { href: pageUrl('/search/all', first - 1), role: 'button' }, ['이전']);
      previous.__page = first - 1;
      barElement.appendChild(previous);
    }
    var numbers = element('div', barForm === 'plain' ? 'pager_numbers' : classes.pageNum);
    for (var page = first; page <= last; page += 1) numbers.appendChild(pageElement(page, page === current));
    barElement.appendChild(numbers);
    if (last < total) {
      var following = element('a', barForm === 'plain' ? 'pager_next' : classes.next, { href: pageUrl('/search/all', last + 1), role: 'button' }, ['다음']);
      following.__page = last + 1;
      barElement.appendChild(following);
    }
  }

  // ---- page changes ---------------------------------------------------------------------------

  function beacon(path, payload) {
    try {
      navigator.sendBeacon(path, JSON.stringify(Object.assign({ q: state.query }, payload)));
    } catch (ignored) { /* beacons are best effort */ }
  }

  function related() {
    fetch('/api/search/related?query=' + encodeURIComponent(state.query), { credentials: 'same-origin' })
      .catch(function () {});
  }

  function showError(message) {
    var content = document.getElementById('content');
    while (content.firstChild) content.removeChild(content.firstChild);
    content.appendChild(element('div', classes.error, null, [
      element('h2', null, null, ['서비스 이용 안내']),
      element('p', null, null, [message]),
      element('p', null, null, ['이용에 불편을 드려 죄송합니다.'])
    ]));
  }

  function goToPage(target, push) {
    if (target === state.listPage && target === state.barPage && state.controller === null) return;
    if (state.controller) state.controller.abort();
    var controller = new AbortController();
    state.controller = controller;
    var generation = state.generation + 1;
    state.generation = generation;
    state.turn += 1;
    var turn = state.turn;
    if (state.loadTimer !== null) clearTimeout(state.loadTimer);
    state.loadTimer = null;
    if (state.barTimer !== null) clearTimeout(state.barTimer);
    state.barTimer = null;
    related();
    if (config.barTiming === 'optimistic') {
      renderBar(target);
    } else if (lagTimings[config.barTiming]) {
      // the bar and the list move once the answer is in, each on its own schedule
    } else {
      // While the answer is slow the bar already marks the clicked page as current.
      state.barTimer = setTimeout(function () { state.barTimer = null; renderBar(target); }, 300);
    }
    if (push && config.pushState === 'click' && !lagTimings[config.barTiming]) history.pushState({ page: target }, '', pageUrl('/search/all', target));

    fetch(pageUrl('/api/search/all', target, config.apiSize), {
      credentials: 'same-origin',
      headers: { accept: 'application/json' },
      signal: controller.signal
    }).then(function (response) {
      if (generation !== state.generation) return null;
      if (response.status === 200) {
        return response.json().then(function (answer) {
          if (generation !== state.generation) return;
          if (response.headers.get('x-list-rerender') === '1') {
            // The same list drawn again with new nodes: the bar moves, the products do not.
            state.controller = null;
            if (state.barTimer !== null) clearTimeout(state.barTimer);
            state.barTimer = null;
            renderBar(target);
            showList(state.entries);
            return;
          }
          if (lagTimings[config.barTiming]) {
            settleWithLag(target, answer, push, turn);
            return;
          }
          if (response.headers.get('x-list-hold') === '1') {
            if (state.barTimer !== null) clearTimeout(state.barTimer);
            state.barTimer = null;
            renderBar(target);
            state.controller = null;
            return;
          }
          if (config.barTiming === 'before_list') {
            if (state.barTimer !== null) clearTimeout(state.barTimer);
            state.barTimer = null;
            renderBar(target);
          }
          setTimeout(function () {
            if (generation !== state.generation) return;
            state.controller = null;
            if (state.barTimer !== null) clearTimeout(state.barTimer);
            state.barTimer = null;
            state.listPage = target;
            showList(answer.shoppingResult.products);
            publishState(answer.shoppingResult.products);
            renderBar(target);
            if (push && config.pushState === 'list') {
              history.pushState({ page: target }, '', pageUrl('/search/all', target));
            }
            window.scrollTo(0, 0);
            beacon('/beacon/pv', { p: target });
          }, between(30, 200));
        });
      }
      state.controller = null;
      if (state.barTimer !== null) clearTimeout(state.barTimer);
      state.barTimer = null;
      if (response.status === 403) {
        return response.json().then(function (answer) {
          if (answer.redirectUrl) {
            location.assign(answer.redirectUrl);
          } else {
            showError(answer.message || '');
          }
        });
      }
      // Any other refusal (418 among them) leaves the list as it was.
      renderBar(state.listPage);
      return null;
    }).catch(function () { /* aborted by a newer click */ });
  }

  // The bar (with the address) and the list move apart by a lag drawn from the scenario: the bar
  // first, the list first, or both together after it.
  function settleWithLag(target, answer, push, turn) {
    var lag = between(config.lagMin, config.lagMax);
    var moveBar = function () {
      if (turn !== state.turn) return;
      renderBar(target);
      if (push) history.pushState({ page: target }, '', pageUrl('/search/all', target));
    };
    var moveList = function () {
      if (turn !== state.turn) return;
      state.controller = null;
      state.listPage = target;
      showList(answer.shoppingResult.products);
      publishState();
      window.scrollTo(0, 0);
      beacon('/beacon/pv', { p: target });
    };
    if (config.barTiming === 'bar_first') {
      moveBar();
      setTimeout(moveList, lag);
    } else if (config.barTiming === 'list_first') {
      moveList();
      setTimeout(moveBar, lag);
    } else {
      setTimeout(function () { moveList(); moveBar(); }, lag);
    }
  }

  barElement.addEventListener('click', function (event) {
    var node = event.target;
    while (node && node !== barElement && node.__page === undefined) node = node.parentNode;
    if (!node || node === barElement) return;
    event.preventDefault();
    goToPage(node.__page, true);
  });

  window.addEventListener('popstate', function (event) {
    if (event.state && event.state.page) goToPage(event.state.page, false);
  });
  window.addEventListener('scroll', scheduleMore, { passive: true });
  window.addEventListener('scroll', dropFarCards, { passive: true });
  window.addEventListener('wheel', scheduleMore, { passive: true });
  window.addEventListener('resize', scheduleMore);
  window.trk = function () { return true; };

  publishState(initialList);
  history.replaceState({ page: state.listPage }, '', location.href);
  renderBar(state.barPage);
  showList(state.entries);
  related();
  beacon('/beacon/pv', { p: state.listPage });
}());
