// Page API of the credential store service (inside service.js, which gives `op` and `service`).
service('credentials', {
  // Resolves with the stored text, or null when there is none.
  get: function (key) { return op('credentials:get', { key: String(key) }); },
  set: function (key, value) { return op('credentials:set', { key: String(key), value: String(value) }).then(function () {}); },
  delete: function (key) { return op('credentials:delete', { key: String(key) }).then(function () {}); },
});
