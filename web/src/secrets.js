// The secrets this page keeps (LLM key, stored sign-in) live in the system's credential store,
// reached through the framework's credential service; never in page storage.
function store() {
  const host = window.__HOST__;
  if (!host || !host.credentials) throw new Error('Der Schlüsselbund des Systems ist nicht verfügbar');
  return host.credentials;
}

function call(fn) {
  try {
    return Promise.resolve(fn(store()));
  } catch (e) {
    return Promise.reject(String(e && e.message ? e.message : e));
  }
}

// Resolves with the stored text or null; rejects when the store cannot be reached.
export function readSecret(key) {
  return call((s) => s.get(key));
}

export function writeSecret(key, value) {
  return call((s) => s.set(key, value));
}

export function removeSecret(key) {
  return call((s) => s.delete(key));
}
