// Page API of the global shortcut service (inside service.js, which gives `op` and `service`).
service('globalShortcut', {
  register: function (shortcut) { return op('global_shortcut:register', { shortcut: String(shortcut) }).then(function () {}); },
  unregister: function (shortcut) { return op('global_shortcut:unregister', { shortcut: String(shortcut) }).then(function () {}); },
  isRegistered: function (shortcut) { return op('global_shortcut:is_registered', { shortcut: String(shortcut) }); },
});
