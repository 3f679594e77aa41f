// Page API of the credential store service.
(function () {
  'use strict';
  const host = window.__HOST__;
  if (!host) return;
  const op = host.__op;
  Object.defineProperty(host, 'credentials', { enumerable: true, writable: false, configurable: false, value: Object.freeze({
    // Resolves with the stored text, or null when there is none.
    get: function (key) { return op('credentials:get', { key: String(key) }); },
    set: function (key, value) { return op('credentials:set', { key: String(key), value: String(value) }).then(function () {}); },
    delete: function (key) { return op('credentials:delete', { key: String(key) }).then(function () {}); },
  }) });
})();
