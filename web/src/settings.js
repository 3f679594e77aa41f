// Hosts and keys of the outside services, as the shell hands them to the packaged page (the same
// values the shell itself uses, so the page's addresses and the shell's admission always agree).
const given = (typeof window !== 'undefined' && window.__QUILLMAR_SETTINGS__) || {};

export const WEB_APP_HOST = String(given.WEB_APP_HOST || '');
export const AUTH_BACKEND_URL = String(given.AUTH_BACKEND_URL || '');
export const AUTH_BACKEND_KEY = String(given.AUTH_BACKEND_KEY || '');

// An address of the web app: https on WEB_APP_HOST.
export function webAppUrl(path) {
  return 'https://' + WEB_APP_HOST + path;
}
