// For packaged documents: counts the document's own media capture requests still unanswered.
// WebKit does not say which frame a request comes from; the document's frames cannot reach this
// count, so a request is asked of the user only while it is above zero.
(function () {
  'use strict';
  const media = window.MediaDevices && window.MediaDevices.prototype;
  if (!media || typeof media.getUserMedia !== 'function') return;
  const original = media.getUserMedia;
  let open = 0;
  Object.defineProperty(media, 'getUserMedia', { enumerable: true, writable: false, configurable: false,
    value: function getUserMedia(constraints) {
      open++;
      let answer;
      try { answer = original.call(this, constraints); } catch (e) { open--; throw e; }
      return Promise.resolve(answer).finally(function () { open--; });
    } });
  Object.defineProperty(window, '__QUILLMAR_MEDIA_OPEN__', { enumerable: false, configurable: false,
    get: function () { return open; } });
})();
