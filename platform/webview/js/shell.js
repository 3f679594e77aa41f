// Page API of the opener service.
(function () {
  'use strict';
  const host = window.__HOST__;
  if (!host) return;
  const op = host.__op;
  Object.defineProperty(host, 'shell', { enumerable: true, writable: false, configurable: false, value: Object.freeze({
    open: function (target) { return op('shell:open', { target: String(target) }).then(function () {}); },
  }) });
})();
