// What every service script shares. The build puts a service's own script (js/<service>.js) in
// place of the marker line, so each service is installed as one script of this shape. It extends
// the host object of core.js, installed before it in the same frame; without one (no bridge in
// this frame) the service installs nothing.
(function () {
  'use strict';
  const host = window.__HOST__;
  if (!host) return;
  const op = host.__op;
  // Fixed and frozen like the members of core.js: page scripts can neither swap nor change it.
  function service(name, api) {
    Object.defineProperty(host, name, { enumerable: true, writable: false, configurable: false, value: Object.freeze(api) });
  }
  // __QUILLMAR_SERVICE__
})();
