// Stand-in for the site's third-party bundle: loaded before the page script, like the real one.
(function () {
  'use strict';
  window.__vendor = { loadedAt: Date.now(), features: ['intersection-observer', 'fetch', 'beacon'] };
}());
