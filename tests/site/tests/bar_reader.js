// The tests' own reading of the pagination bar: the page it marks as current, by an
// aria-current element, a "현재 페이지" label or a link whose class says it is selected.
(function () {
  var bars = document.querySelectorAll('[class*="pagination_pagination__"], [class*="pagination_num__"]');
  var marked = null;
  var selected = null;
  bars.forEach(function (bar) {
    [bar].concat(Array.prototype.slice.call(bar.querySelectorAll('*'))).forEach(function (node) {
      var text = (node.innerText || node.textContent || '').replace(/\s+/g, ' ').trim();
      if (marked === null && text.length <= 45) {
        var label = /현재\s*페이지\s*(\d{1,2})/.exec(text);
        if (label) marked = Number(label[1]);
        var current = (node.getAttribute('aria-current') || '').toLowerCase();
        if (marked === null && (current === 'page' || current === 'true')) {
          var number = /(?:^|\D)(\d{1,2})(?:\D|$)/.exec(text);
          if (number) marked = Number(number[1]);
        }
      }
      if (selected === null && node.tagName === 'A' &&
          /(^|[\s_-])(active|selected|current|on)([\s_-]|$)/.test((node.className || '').toLowerCase())) {
        selected = Number((node.textContent || '').trim());
      }
    });
  });
  return { marker: marked, selected: selected, url: location.href };
})
