// Core page API of the webview framework: commands, events, application information and paths.
// Evaluated at document start in the top frame only; the token identifies this frame's calls.
(function () {
  'use strict';
  const token = '__QUILLMAR_BRIDGE_TOKEN__';
  // Names this document as the receiver of events; deliveries for an earlier one are dropped.
  const eventKey = '__QUILLMAR_EVENT_KEY__';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.__quillmar_ipc;
  if (!channel) return;
  // Bound now, so later changes by page scripts do not reach the bridge.
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  function send(kind, name, args) {
    // The header holding the token is put together from strings only: no page-defined toJSON,
    // getter or prototype ever sees it. The arguments are serialised apart from it.
    let header, body;
    try {
      header = '{"token":"' + token + '","kind":"' + kind + '","name":' + stringify(String(name)) + '}';
      body = stringify(args === undefined ? null : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (typeof body !== 'string') body = 'null';
    return post([header, body]).then(function (reply) {
      const answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    }, function (e) {
      throw String(e && e.message ? e.message : e);
    });
  }
  function op(name, args) { return send('op', name, args || {}); }

  const listeners = new Map();
  let nextId = 1;

  function dispatch(event, payloadJson, key) {
    if (key !== eventKey) return;
    const payload = parse(payloadJson);
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    const name = String(event);
    const id = nextId++;
    // Registered before the answer, so an event sent meanwhile is not lost.
    listeners.set(id, { event: name, handler: handler });
    return op('event:listen', { event: name }).then(function () {
      return function unlisten() {
        if (listeners.delete(id)) op('event:unlisten', { event: name }).catch(function () {});
      };
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }

  const host = {};
  function member(object, key, value) {
    Object.defineProperty(object, key, { value: value, enumerable: true, writable: false, configurable: false });
  }
  member(host, 'core', Object.freeze({
    invoke: function (cmd, args) { return send('cmd', cmd, args === undefined ? {} : args); },
  }));
  member(host, 'event', Object.freeze({
    listen: listen,
    emit: function (event, payload) { return op('event:emit', { event: String(event), payload: payload === undefined ? null : payload }); },
    emitTo: function (target, event, payload) {
      return op('event:emit_to', { target: String(target), event: String(event), payload: payload === undefined ? null : payload });
    },
  }));
  member(host, 'app', Object.freeze({
    getName: function () { return op('app:name'); },
    getVersion: function () { return op('app:version'); },
    getIdentifier: function () { return op('app:identifier'); },
    getFrameworkVersion: function () { return op('app:framework_version'); },
  }));
  member(host, 'path', Object.freeze({
    resolveDirectory: function (name) { return op('path:resolve_directory', { directory: String(name) }); },
    join: function () { return op('path:join', { paths: Array.prototype.map.call(arguments, String) }); },
    normalize: function (p) { return op('path:normalize', { path: String(p) }); },
    basename: function (p) { return op('path:basename', { path: String(p) }); },
    dirname: function (p) { return op('path:dirname', { path: String(p) }); },
    extname: function (p) { return op('path:extname', { path: String(p) }); },
    isAbsolute: function (p) { return op('path:is_absolute', { path: String(p) }); },
  }));
  // Used by the service APIs and by the framework's event delivery.
  Object.defineProperty(host, '__op', { value: op });
  Object.defineProperty(host, '__dispatch', { value: dispatch });
  Object.defineProperty(window, '__HOST__', { value: host, enumerable: false, writable: false, configurable: false });
})();
