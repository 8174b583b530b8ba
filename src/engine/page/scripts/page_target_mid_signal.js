// Whether the target occurs anywhere in the page: its markup, its scripts' texts, or the JSON
// of its state globals. The ids looked for are the MID (6 to 15 digits), the catalog id of a
// catalog address on the search host and the product number of a /products/ address in the
// product URL. Gives {hasSignal, html, script, nextData, knownState, targets}. Needs the lookup
// rules before it.
(arg) => {
  const B = PELK_B;
  const targets = [];
  const mid = pelkLookupId(arg && arg.targetMid);
  if (mid !== null) targets.push(mid);
  const url = String((arg && arg.targetUrl) || '');
  const host = String((arg && arg.searchHost) || '');
  if (host) {
    const escaped = host.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const catalog = new RegExp(escaped + '/catalog/(\\d{8,15})', 'i').exec(url);
    if (catalog && targets.indexOf(catalog[1]) < 0) targets.push(catalog[1]);
  }
  const product = /\/products\/(\d{6,15})(?:[/?#]|$)/i.exec(url);
  if (product && targets.indexOf(product[1]) < 0) targets.push(product[1]);

  const holds = (text) => {
    if (typeof text !== 'string' || text.length === 0) return false;
    for (let index = 0; index < targets.length; index += 1) {
      if (pelkHoldsIdFirst(text, targets[index])) return true;
    }
    return false;
  };
  const safely = (test) => {
    try {
      return targets.length > 0 && test() === true;
    } catch (error) {
      return false;
    }
  };

  const html = safely(() => holds(pelkDocumentHtml()));
  const script = safely(() => {
    const scripts = document.getElementsByTagName('script');
    for (let index = 0; index < scripts.length; index += 1) {
      if (holds(scripts[index].textContent)) return true;
    }
    return false;
  });
  const nextData = safely(() => window.__NEXT_DATA__ != null && holds(B.stringify(window.__NEXT_DATA__)));
  const knownState = safely(() => {
    const names = ['__APOLLO_STATE__', '__INITIAL_STATE__', '__PRELOADED_STATE__', '__NUXT__'];
    for (let index = 0; index < names.length; index += 1) {
      try {
        const value = window[names[index]];
        if (value != null && holds(B.stringify(value))) return true;
      } catch (error) {
        // one unserialisable global does not hide the others
      }
    }
    return false;
  });
  return { hasSignal: html || script || nextData || knownState, html, script, nextData, knownState, targets };
}
