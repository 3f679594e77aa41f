// The packaged page of window "main": setup wizard, update banner, sign-in and hand-over.
import './style.css';
import { createClient } from '@supabase/supabase-js';
import { invoke, listen } from '@quillmar/api';
import { escapeHtml } from './escape.js';
import { readSecret, removeSecret, writeSecret } from './secrets.js';
import { AUTH_BACKEND_KEY, AUTH_BACKEND_URL, webAppUrl } from './settings.js';
import { runSetupWizard } from './wizard.js';

const SESSION_KEY = 'qm_desktop_session';

const AUTH_UNREACHABLE = 'Die Anmeldung ist nicht erreichbar: Die Adresse des Anmeldedienstes ist ungültig.';

// The page keeps its own record of the sign-in; the client keeps none across starts. The client
// refuses an address without a scheme or an empty key by throwing; the page must still draw, so
// only the sign-in is then out of reach.
let supabase = null;
try {
  supabase = createClient(AUTH_BACKEND_URL, AUTH_BACKEND_KEY, { auth: { persistSession: false } });
} catch (e) {
  console.warn('Der Anmeldedienst ist nicht nutzbar:', e);
}

const LINK = 'color:#2563eb;text-decoration:none;font-weight:500';

function app() {
  return document.getElementById('app');
}

export function showUpdateBanner(version, url) {
  const banner = document.createElement('div');
  banner.style.cssText =
    'position:fixed;bottom:16px;left:50%;transform:translateX(-50%);background:#1e293b;color:#fff;' +
    'padding:10px 16px;border-radius:12px;font-family:-apple-system, sans-serif;font-size:13px;z-index:9999;' +
    'display:flex;align-items:center;gap:10px;box-shadow:0 4px 20px rgba(0,0,0,0.3)';
  banner.innerHTML =
    `<span>Version <strong>${escapeHtml(version)}</strong> verfügbar</span>` +
    '<button id="update-dl" type="button" style="background:#3b82f6;border:none;color:#fff;padding:4px 12px;' +
    'border-radius:8px;font-size:12px;cursor:pointer;font-family:inherit">Herunterladen</button>' +
    '<button id="update-dismiss" type="button" style="background:transparent;border:none;color:#94a3b8;' +
    'font-size:16px;line-height:1;cursor:pointer;font-family:inherit">×</button>';
  banner.querySelector('#update-dl').addEventListener('click', () => {
    invoke('open_url', { url }).catch((e) => console.warn(e));
  });
  banner.querySelector('#update-dismiss').addEventListener('click', () => banner.remove());
  document.body.appendChild(banner);
}

export async function handOffSession(session) {
  const record = JSON.stringify({ access_token: session.access_token, refresh_token: session.refresh_token });
  try {
    await writeSecret(SESSION_KEY, record);
  } catch (e) {
    // Without the credential store the sign-in is simply not remembered for the next start.
    console.warn('Die Anmeldung kann nicht gespeichert werden:', e);
  }
  const url =
    webAppUrl('/auth/desktop') +
    '?access_token=' +
    encodeURIComponent(session.access_token) +
    '&refresh_token=' +
    encodeURIComponent(session.refresh_token);
  await invoke('navigate_to_app', { url });
}

export async function showLoginScreen() {
  let ready = false;
  let model = 'medium';
  try {
    const status = await invoke('whisper_model_status');
    ready = !!status.ready;
    if (typeof status.model === 'string' && status.model !== '') model = status.model;
  } catch (e) {
    ready = false;
  }

  const modelText = ready
    ? 'bereit'
    : `nicht heruntergeladen — <a href="#" id="download-link" style="${LINK}">Herunterladen</a>`;
  app().innerHTML =
    '<div class="login-card">' +
    '<div class="login-logo">Quillmar</div>' +
    '<div class="login-subtitle">Desktop App</div>' +
    '<form id="login-form">' +
    '<input id="email" type="email" placeholder="E-Mail" required autocomplete="email">' +
    '<input id="password" type="password" placeholder="Passwort" required autocomplete="current-password">' +
    '<button id="submit-btn" type="submit">Einloggen</button>' +
    '</form>' +
    '<div id="error-msg" class="login-error"></div>' +
    '<div style="text-align:center;margin-top:14px;font-size:13px;color:#64748b">Noch kein Konto? ' +
    `<a href="#" id="register-link" style="${LINK}">Kostenlos registrieren</a></div>` +
    '<div class="whisper-status">' +
    `<span class="whisper-dot ${ready ? 'ready' : 'missing'}"></span>` +
    `<span>Whisper-Modell <strong>${escapeHtml(model)}</strong>: ${modelText}</span>` +
    '</div>' +
    '<div id="download-progress" style="font-size:12px;color:#64748b;margin-top:6px;min-height:16px;overflow-wrap:anywhere"></div>' +
    '</div>';

  const form = document.getElementById('login-form');
  const email = document.getElementById('email');
  const password = document.getElementById('password');
  const submit = document.getElementById('submit-btn');
  const errorLine = document.getElementById('error-msg');
  email.focus();

  const showError = (text) => {
    submit.disabled = false;
    submit.textContent = 'Einloggen';
    errorLine.textContent = text;
  };
  if (!supabase) errorLine.textContent = AUTH_UNREACHABLE;

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!supabase) {
      showError(AUTH_UNREACHABLE);
      return;
    }
    const address = email.value.trim();
    const secret = password.value;
    submit.disabled = true;
    submit.textContent = 'Einloggen…';
    errorLine.textContent = '';
    let answer;
    try {
      answer = await supabase.auth.signInWithPassword({ email: address, password: secret });
    } catch (e) {
      answer = { data: null, error: e };
    }
    const { data, error } = answer || {};
    if (error || !data || !data.session) {
      showError((error && error.message) || 'Unbekannter Fehler');
      return;
    }
    try {
      await handOffSession(data.session);
    } catch (e) {
      // The web app could not be opened: let the user try again.
      showError(String(e) || 'Unbekannter Fehler');
    }
  });

  document.getElementById('register-link').addEventListener('click', (event) => {
    event.preventDefault();
    invoke('navigate_to_app', { url: webAppUrl('/register') }).catch(() => {});
  });

  if (!ready) {
    const progress = document.getElementById('download-progress');
    const dot = app().querySelector('.whisper-dot');
    const link = document.getElementById('download-link');
    let busy = false;
    listen('model-download-progress', (e) => {
      progress.textContent = `Download: ${e.payload}%`;
    }).catch(() => {});
    listen('model-download-done', () => {
      busy = true;
      progress.textContent = '✓ Modell bereit';
      dot.classList.replace('missing', 'ready');
    }).catch(() => {});
    listen('model-download-error', (e) => {
      if (!busy || dot.classList.contains('ready')) return;
      // The user sees why and may try again.
      progress.textContent = `Fehler: ${e.payload}`;
      link.textContent = 'Herunterladen';
      busy = false;
    }).catch(() => {});
    link.addEventListener('click', (event) => {
      event.preventDefault();
      if (busy) return;
      busy = true;
      link.textContent = 'Lädt…';
      invoke('download_whisper_model', { model }).catch((e) => {
        progress.textContent = `Fehler: ${e}`;
        link.textContent = 'Herunterladen';
        busy = false;
      });
    });
  }
}

export async function startLocalPage() {
  app().innerHTML =
    '<div style="font-size:14px;color:#94a3b8;font-family:-apple-system, sans-serif;padding:40px">Lade…</div>';

  if (!localStorage.getItem('setup_complete')) await runSetupWizard();

  invoke('check_for_update')
    .then((info) => {
      if (info && info.available) showUpdateBanner(info.latestVersion, info.downloadUrl);
    })
    .catch(() => {});

  let stored = null;
  try {
    stored = await readSecret(SESSION_KEY);
  } catch (e) {
    console.warn('Die gespeicherte Anmeldung ist nicht lesbar:', e);
  }
  // Without a usable client the stored sign-in cannot be checked; it stays for a later start.
  if (stored && supabase) {
    try {
      const record = JSON.parse(stored);
      const { data, error } = await supabase.auth.setSession({
        access_token: record.access_token,
        refresh_token: record.refresh_token,
      });
      if (data && data.session && !error) {
        await handOffSession(data.session);
        return;
      }
    } catch (e) {
      await removeSecret(SESSION_KEY).catch(() => {});
    }
  }
  await showLoginScreen();
}

startLocalPage();
