// Page API of the global shortcut service.
(function () {
  'use strict';
  const host = window.__HOST__;
  if (!host) return;
  const op = host.__op;
  Object.defineProperty(host, 'globalShortcut', { enumerable: true, writable: false, configurable: false, value: Object.freeze({
    register: function (shortcut) { return op('global_shortcut:register', { shortcut: String(shortcut) }).then(function () {}); },
    unregister: function (shortcut) { return op('global_shortcut:unregister', { shortcut: String(shortcut) }).then(function () {}); },
    isRegistered: function (shortcut) { return op('global_shortcut:is_registered', { shortcut: String(shortcut) }); },
  }) });
})();
