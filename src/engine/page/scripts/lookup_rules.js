// Rules shared by the exact lookup's page scripts. Like the card rules, this file is only
// declarations, placed in a wrapper before the script's own function expression.
//
// These scripts run in the page's main world: the properties a UI framework keeps on elements
// and the page's state globals are objects of that world, invisible from an isolated one. The
// page may have replaced built-ins there, so the scripts use the ones kept at the document's
// start (lookup_builtins.js) and, when that did not run for this document, the current ones.
function pelkLookupBuiltins() {
  const kept = window.__pelkBuiltins;
  if (kept && typeof kept.parse === 'function' && typeof kept.keys === 'function') return kept;
  const call = Function.prototype.call;
  return {
    parse: JSON.parse,
    stringify: JSON.stringify,
    keys: Object.keys,
    ownNames: Object.getOwnPropertyNames,
    isArray: Array.isArray,
    getPrototypeOf: Object.getPrototypeOf,
    hasOwn: call.bind(Object.prototype.hasOwnProperty),
    indexOf: call.bind(String.prototype.indexOf),
    regexTest: call.bind(RegExp.prototype.test),
    Set,
    setHas: call.bind(Set.prototype.has),
    setAdd: call.bind(Set.prototype.add),
  };
}

const PELK_B = pelkLookupBuiltins();

// The trimmed id when it is 6 to 15 ASCII digits, else null.
function pelkLookupId(value) {
  const text = value == null ? '' : String(value).trim();
  return PELK_B.regexTest(/^[0-9]{6,15}$/, text) ? text : null;
}

function pelkIsDigitAt(text, index) {
  if (index < 0 || index >= text.length) return false;
  const code = text.charCodeAt(index);
  return code >= 48 && code <= 57;
}

// True when some occurrence of `id` in `text` has no digit directly before or after it.
function pelkHoldsIdAnywhere(text, id) {
  let from = 0;
  for (;;) {
    const at = PELK_B.indexOf(text, id, from);
    if (at < 0) return false;
    if (!pelkIsDigitAt(text, at - 1) && !pelkIsDigitAt(text, at + id.length)) return true;
    from = at + 1;
  }
}

// True when the first occurrence of `id` in `text` has no digit on either side.
function pelkHoldsIdFirst(text, id) {
  const at = PELK_B.indexOf(text, id, 0);
  return at >= 0 && !pelkIsDigitAt(text, at - 1) && !pelkIsDigitAt(text, at + id.length);
}

// The document's markup, serialized once per evaluation: the targeted scan and the presence
// test run in one evaluation, synchronously, and both need it. A function that outlives one
// evaluation sets pelkDocumentMarkup back to null at each call.
let pelkDocumentMarkup = null;
function pelkDocumentHtml() {
  if (pelkDocumentMarkup === null) pelkDocumentMarkup = document.documentElement.innerHTML;
  return pelkDocumentMarkup;
}
