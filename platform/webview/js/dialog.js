// Page API of the dialog service.
(function () {
  'use strict';
  const host = window.__HOST__;
  if (!host) return;
  const op = host.__op;
  function opts(o) { return o && typeof o === 'object' ? o : (typeof o === 'string' ? { title: o } : {}); }
  Object.defineProperty(host, 'dialog', { enumerable: true, writable: false, configurable: false, value: Object.freeze({
    message: function (text, o) { return op('dialog:message', Object.assign({}, opts(o), { text: String(text) })).then(function () {}); },
    ask: function (text, o) { return op('dialog:ask', Object.assign({}, opts(o), { text: String(text) })); },
    confirm: function (text, o) { return op('dialog:confirm', Object.assign({}, opts(o), { text: String(text) })); },
    open: function (o) { return op('dialog:open', opts(o)); },
    save: function (o) { return op('dialog:save', opts(o)); },
  }) });
})();
