// The page API as an ES module for the packaged page: the same two operations as
// window.__HOST__ (which the framework injects before the page's scripts run).

function host() {
  const h = typeof window !== 'undefined' ? window.__HOST__ : undefined;
  if (!h) throw new Error('the host page API is not available');
  return h;
}

// Calls an application command; resolves with its JSON result, rejects with its error text.
export function invoke(cmd, args = {}) {
  try {
    return host().core.invoke(cmd, args);
  } catch (e) {
    return Promise.reject(String(e.message || e));
  }
}

// Listens to an application event; resolves with an unlisten function. The handler receives
// { event, id, payload }.
export function listen(event, handler) {
  try {
    return host().event.listen(event, handler);
  } catch (e) {
    return Promise.reject(String(e.message || e));
  }
}
