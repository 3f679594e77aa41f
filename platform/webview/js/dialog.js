// Page API of the dialog service (inside service.js, which gives `op` and `service`).
function opts(o) { return o && typeof o === 'object' ? o : (typeof o === 'string' ? { title: o } : {}); }
service('dialog', {
  message: function (text, o) { return op('dialog:message', Object.assign({}, opts(o), { text: String(text) })).then(function () {}); },
  ask: function (text, o) { return op('dialog:ask', Object.assign({}, opts(o), { text: String(text) })); },
  confirm: function (text, o) { return op('dialog:confirm', Object.assign({}, opts(o), { text: String(text) })); },
  open: function (o) { return op('dialog:open', opts(o)); },
  save: function (o) { return op('dialog:save', opts(o)); },
});
