// Settings the application hands its packaged pages, defined before the page's own scripts run.
(function () {
  'use strict';
  const settings = JSON.parse(__QUILLMAR_PAGE_SETTINGS__);
  Object.defineProperty(window, '__QUILLMAR_SETTINGS__', { value: Object.freeze(settings), enumerable: false, writable: false, configurable: false });
})();
