// Registered to run in the page's main world before any script of a new document: keeps the
// built-ins that the exact lookup relies on as they were, because the lookup has to run in the
// main world (framework properties and state globals live there) where the page may replace
// JSON.parse, Object.keys or array methods with versions of its own.
(() => {
  if (Object.prototype.hasOwnProperty.call(window, '__pelkBuiltins')) return;
  const call = Function.prototype.call;
  const builtins = Object.freeze({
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
  });
  Object.defineProperty(window, '__pelkBuiltins', {
    value: builtins,
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
