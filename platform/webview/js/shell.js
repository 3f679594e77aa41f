// Page API of the opener service (inside service.js, which gives `op` and `service`).
service('shell', {
  open: function (target) { return op('shell:open', { target: String(target) }).then(function () {}); },
});
