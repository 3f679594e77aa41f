// The setup wizard: microphone, loopback driver (macOS only), Whisper model, LLM key.
import { invoke, listen } from '@quillmar/api';
import { escapeHtml } from './escape.js';
import { readSecret, writeSecret } from './secrets.js';

const ALL_STEPS = ['welcome', 'microphone', 'blackhole', 'whisper', 'llm', 'complete'];

// The driver step exists only where the driver does.
export const WIZARD_STEPS = ALL_STEPS.filter(
  (step) => step !== 'blackhole' || navigator.userAgent.includes('Mac OS'),
);

export const WHISPER_MODELS = [
  { id: 'base', label: 'Base', size: '140 MB', description: 'Schnell, für Tests' },
  { id: 'small', label: 'Small', size: '470 MB', description: 'Gute Balance' },
  { id: 'medium', label: 'Medium', size: '1,5 GB', description: 'Empfohlen für den Alltag' },
  { id: 'large-v3', label: 'Large v3', size: '3,0 GB', description: 'Höchste Qualität' },
];

const KEY_PLACEHOLDERS = { openai: 'sk-…', anthropic: 'sk-ant-…' };

const STATUS_KINDS = {
  neutral: ['rgba(100,116,139,0.1)', '#94a3b8', 'rgba(100,116,139,0.2)'],
  success: ['rgba(16,185,129,0.1)', '#10b981', 'rgba(16,185,129,0.3)'],
  error: ['rgba(239,68,68,0.1)', '#ef4444', 'rgba(239,68,68,0.3)'],
  info: ['rgba(59,130,246,0.1)', '#93c5fd', 'rgba(59,130,246,0.3)'],
};

const BUTTON_KINDS = {
  primary: ['#3b82f6', '#fff'],
  secondary: ['#334155', '#cbd5e1'],
  quiet: ['transparent', '#64748b'],
};

const HEADING = 'font-size:20px;color:#f1f5f9;font-weight:600;margin-bottom:12px';
const HEADING_BIG = 'font-size:22px;color:#f1f5f9;font-weight:600;margin-bottom:12px';
const TEXT = 'font-size:14px;color:#94a3b8;line-height:1.7';
const BOLD = 'color:#e2e8f0';
const OPTIONAL = '<span style="font-size:14px;font-weight:400;color:#64748b">(optional)</span>';
const FIELD =
  'display:block;width:100%;padding:10px 14px;border-radius:10px;background:#0f172a;color:#e2e8f0;' +
  'border:1px solid #334155;font-size:14px;outline:none';
// A native select would be drawn in the toolkit's light theme: ours is drawn like the input.
const SELECT_ARROW =
  "url('data:image/svg+xml,%3Csvg xmlns=%22http://www.w3.org/2000/svg%22 width=%2210%22 height=%226%22%3E" +
  "%3Cpath d=%22M0 0l5 6 5-6z%22 fill=%22%2394a3b8%22/%3E%3C/svg%3E')";
const SELECT =
  FIELD + `;-webkit-appearance:none;appearance:none;background-image:${SELECT_ARROW};` +
  'background-repeat:no-repeat;background-position:right 14px center;padding-right:36px;cursor:pointer';
const LABEL = 'display:block;font-size:13px;color:#94a3b8;margin:16px 0 6px';

export function statusBox(text, kind) {
  const [background, color, border] = STATUS_KINDS[kind] || STATUS_KINDS.neutral;
  return (
    `<div style="padding:14px 16px;border-radius:10px;font-size:14px;border:1px solid ${border};` +
    `background:${background};color:${color};overflow-wrap:anywhere">${escapeHtml(text)}</div>`
  );
}

let state = null;
let overlay = null;
// Bumped at every draw: answers that arrive for an earlier drawing are dropped.
let drawing = 0;

function resetState() {
  state = {
    stepIndex: 0,
    micGranted: false,
    driverPresent: false,
    selectedModel: 'medium',
    readyModel: '',
    subscriptions: [],
  };
}

function releaseSubscriptions() {
  const subscriptions = state.subscriptions;
  state.subscriptions = [];
  for (const unlisten of subscriptions) {
    try {
      unlisten();
    } catch (e) {
      console.error(e);
    }
  }
}

// Subscribes and waits until the subscription is in place.
async function subscribe(event, handler) {
  const mine = drawing;
  try {
    const unlisten = await listen(event, handler);
    if (mine !== drawing) unlisten();
    else state.subscriptions.push(unlisten);
  } catch (e) {
    console.error(e);
  }
}

function el(id) {
  return overlay.querySelector('#' + id);
}

function button(kind, label, onClick) {
  const [background, color] = BUTTON_KINDS[kind];
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.style.cssText =
    `padding:10px 20px;border-radius:10px;font-size:14px;font-weight:500;border:none;cursor:pointer;` +
    `font-family:inherit;background:${background};color:${color};transition:opacity 0.15s`;
  b.addEventListener('mouseenter', () => (b.style.opacity = '0.82'));
  b.addEventListener('mouseleave', () => (b.style.opacity = '1'));
  b.addEventListener('click', onClick);
  return b;
}

const next = () => {
  state.stepIndex += 1;
  drawStep();
};
const back = () => {
  state.stepIndex -= 1;
  drawStep();
};
const backButton = () => button('secondary', 'Zurück', back);
const skipButton = (label = 'Überspringen') => button('quiet', label, next);

function setNav(buttons) {
  el('wz-nav').replaceChildren(...buttons);
}

function drawDots() {
  const dots = WIZARD_STEPS.map((_, i) => {
    const color = i === state.stepIndex ? '#3b82f6' : i < state.stepIndex ? '#1d4ed8' : '#334155';
    return `<span style="width:8px;height:8px;border-radius:50%;background:${color};transition:background 0.2s"></span>`;
  });
  el('wz-dots').innerHTML = dots.join('');
}

function drawStep() {
  drawing += 1;
  releaseSubscriptions();
  drawDots();
  const step = WIZARD_STEPS[state.stepIndex];
  const body = el('wz-body');
  body.innerHTML = '';
  setNav([]);
  STEPS[step](body);
}

// ---- steps -------------------------------------------------------------------------------------

function welcomeStep(body) {
  body.innerHTML =
    '<div style="text-align:center">' +
    '<div style="font-size:44px;margin-bottom:16px">🎙️</div>' +
    `<h2 style="${HEADING_BIG}">Willkommen bei Quillmar Desktop</h2>` +
    `<p style="${TEXT}">Die App nimmt deine Meetings auf, transkribiert sie ` +
    `<strong style="${BOLD}">vollständig lokal</strong> und extrahiert automatisch Aufgaben für deine Quillmar-Listen.</p>` +
    '<p style="font-size:13px;color:#475569;margin-top:12px">Audiodaten verlassen deinen Computer nie – kein Cloud-Upload.</p>' +
    '</div>';
  setNav([button('primary', "Los geht's", next)]);
}

function microphoneStep(body) {
  body.innerHTML =
    `<h2 style="${HEADING}">Mikrofon-Zugriff</h2>` +
    `<p style="${TEXT}">Quillmar Desktop benötigt Zugriff auf dein Mikrofon, um Gespräche aufzuzeichnen.</p>` +
    '<div id="wz-mic-status" style="margin-top:16px"></div>';
  const status = el('wz-mic-status');
  const granted = () => {
    status.innerHTML = statusBox('✓ Mikrofon-Zugriff erteilt', 'success');
    setNav([backButton(), button('primary', 'Weiter', next)]);
  };
  if (state.micGranted) return granted();
  status.innerHTML = statusBox('Noch keine Berechtigung erteilt', 'neutral');
  let asking = false;
  const mine = drawing;
  const ask = async () => {
    if (asking) return;
    asking = true;
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      stream.getTracks().forEach((track) => track.stop());
      state.micGranted = true;
      if (mine === drawing) granted();
    } catch (e) {
      if (mine !== drawing) return;
      status.innerHTML = statusBox(
        '✗ Zugriff verweigert – bitte Systemeinstellungen → Datenschutz → Mikrofon prüfen',
        'error',
      );
      setNav([backButton(), skipButton('Trotzdem weiter')]);
    } finally {
      asking = false;
    }
  };
  setNav([backButton(), button('primary', 'Berechtigung anfragen', ask)]);
}

function blackholeStep(body) {
  body.innerHTML =
    `<h2 style="${HEADING}">System-Audio ${OPTIONAL}</h2>` +
    `<p style="${TEXT}">Mit <strong style="${BOLD}">BlackHole 2ch</strong> nimmt die App neben dem Mikrofon auch ` +
    'den Ton deines Gesprächspartners auf – ideal für Zoom, Teams und andere Meeting-Apps.</p>' +
    '<div id="wz-bh-status" style="margin-top:16px"></div>' +
    '<div id="wz-bh-progress" style="font-size:13px;color:#64748b;margin-top:10px;min-height:18px;overflow-wrap:anywhere"></div>';
  const status = el('wz-bh-status');
  const progress = el('wz-bh-progress');
  if (state.driverPresent) {
    status.innerHTML = statusBox('✓ BlackHole 2ch ist bereits installiert', 'success');
    setNav([backButton(), button('primary', 'Weiter', next)]);
    return;
  }
  status.innerHTML = statusBox('BlackHole 2ch ist nicht installiert', 'neutral');
  const install = async () => {
    setNav([]);
    status.innerHTML = statusBox('Vorbereitung…', 'info');
    await subscribe('blackhole-download-progress', (e) => {
      const percent = e.payload;
      progress.textContent =
        percent < 100 ? `Herunterladen… ${percent}%` : 'Installiere – macOS-Passwort erforderlich…';
    });
    try {
      await invoke('install_blackhole');
      releaseSubscriptions();
      state.driverPresent = true;
      status.innerHTML = statusBox('✓ BlackHole 2ch erfolgreich installiert', 'success');
      progress.textContent = '';
      setNav([backButton(), button('primary', 'Weiter', next)]);
    } catch (e) {
      releaseSubscriptions();
      progress.style.color = '#ef4444';
      progress.textContent = `Fehler: ${e}`;
      setNav([backButton(), skipButton(), button('primary', 'Erneut versuchen', drawStep)]);
    }
  };
  setNav([backButton(), skipButton(), button('primary', 'Automatisch installieren', install)]);
}

function modelRow(model) {
  const badge =
    model.id === 'medium'
      ? '<span style="margin-left:8px;background:#1d4ed8;color:#93c5fd;font-size:11px;font-weight:600;' +
        'padding:2px 7px;border-radius:20px">Empfohlen</span>'
      : '';
  const downloaded =
    model.id === state.readyModel && state.readyModel !== ''
      ? '<span style="margin-left:8px;color:#10b981;font-size:11px">✓ heruntergeladen</span>'
      : '';
  return (
    `<div data-model="${escapeHtml(model.id)}" style="display:flex;align-items:center;justify-content:space-between;` +
    'gap:12px;padding:12px 16px;border-radius:10px;margin-bottom:8px;cursor:pointer;' +
    'transition:border-color 0.15s, background 0.15s">' +
    `<div><div style="font-size:14px;color:#e2e8f0;font-weight:500">${escapeHtml(model.label)}${badge}${downloaded}</div>` +
    `<div style="font-size:12px;color:#64748b">${escapeHtml(model.description)}</div></div>` +
    `<div style="font-size:13px;color:#94a3b8;white-space:nowrap">${escapeHtml(model.size)}</div>` +
    '</div>'
  );
}

function whisperStep(body) {
  body.innerHTML =
    `<h2 style="${HEADING}">Transkriptions-Modell</h2>` +
    `<p style="${TEXT}">Wähle ein Whisper-Modell für die lokale Spracherkennung. Das Modell wird einmalig ` +
    'heruntergeladen und danach vollständig offline genutzt.</p>' +
    `<div id="wz-model-list" style="margin-top:16px">${WHISPER_MODELS.map(modelRow).join('')}</div>` +
    '<div id="wz-whisper-status" style="font-size:13px;color:#64748b;margin-top:12px;min-height:18px;overflow-wrap:anywhere"></div>';
  const list = el('wz-model-list');
  const status = el('wz-whisper-status');
  let downloading = false;

  const styleRows = () => {
    for (const row of list.querySelectorAll('[data-model]')) {
      const selected = row.dataset.model === state.selectedModel;
      row.style.border = selected ? '2px solid #3b82f6' : '2px solid #334155';
      row.style.background = selected ? 'rgba(59,130,246,0.1)' : '#0f172a';
    }
  };
  const fail = (text, retry) => {
    downloading = false;
    releaseSubscriptions();
    status.style.color = '#ef4444';
    status.textContent = `Fehler: ${text}`;
    setNav([backButton(), skipButton(), button('primary', 'Erneut versuchen', retry)]);
  };
  const download = async () => {
    const id = state.selectedModel;
    downloading = true;
    setNav([]);
    status.style.color = '#93c5fd';
    status.textContent = `Herunterladen von "${id}"…`;
    await subscribe('model-download-progress', (e) => {
      status.textContent = `Herunterladen… ${e.payload}%`;
    });
    await subscribe('model-download-done', () => {
      downloading = false;
      releaseSubscriptions();
      state.readyModel = id;
      status.style.color = '#10b981';
      status.textContent = `✓ Modell "${id}" erfolgreich heruntergeladen`;
      setNav([backButton(), button('primary', 'Weiter', next)]);
    });
    await subscribe('model-download-error', (e) => fail(e.payload, download));
    try {
      await invoke('download_whisper_model', { model: id });
    } catch (e) {
      fail(e, drawStep);
    }
  };
  const updateButtons = () => {
    const ready = state.selectedModel === state.readyModel && state.readyModel !== '';
    if (ready) {
      status.style.color = '#10b981';
      status.textContent = `✓ Modell "${state.selectedModel}" ist bereit`;
    } else {
      status.textContent = '';
    }
    setNav([
      backButton(),
      skipButton(),
      ready ? button('primary', 'Weiter', next) : button('primary', 'Herunterladen & weiter', download),
    ]);
  };
  list.addEventListener('click', (e) => {
    const row = e.target.closest('[data-model]');
    // A running download owns the buttons and the status line until it ends.
    if (!row || downloading) return;
    state.selectedModel = row.dataset.model;
    styleRows();
    updateButtons();
  });
  styleRows();
  updateButtons();
}

async function llmStep(body) {
  const mine = drawing;
  const provider = localStorage.getItem('llm_provider') || 'openai';
  let key = '';
  try {
    key = (await readSecret('llm_api_key')) || '';
  } catch (e) {
    console.warn(e);
  }
  if (mine !== drawing) return;
  body.innerHTML =
    `<h2 style="${HEADING}">KI-Integration ${OPTIONAL}</h2>` +
    `<p style="${TEXT}">Für die KI-gestützte Aufgaben-Extraktion kannst du deinen eigenen API-Key hinterlegen. ` +
    'Das kann auch jederzeit später in den Einstellungen der Web-App konfiguriert werden.</p>' +
    `<label for="wz-llm-provider" style="${LABEL}">Anbieter</label>` +
    `<select id="wz-llm-provider" style="${SELECT}">` +
    '<option value="openai">OpenAI</option><option value="anthropic">Anthropic</option></select>' +
    `<label for="wz-llm-key" style="${LABEL}">API-Key</label>` +
    `<input id="wz-llm-key" type="password" autocomplete="off" spellcheck="false" style="${FIELD};font-family:monospace">` +
    '<p style="font-size:12px;color:#475569;margin-top:8px">Der Key wird ausschließlich lokal gespeichert und nicht an Server übertragen.</p>' +
    '<div id="wz-llm-status" style="margin-top:12px"></div>';
  const select = el('wz-llm-provider');
  const input = el('wz-llm-key');
  select.value = KEY_PLACEHOLDERS[provider] ? provider : 'openai';
  input.value = key;
  const placeholder = () => (input.placeholder = KEY_PLACEHOLDERS[select.value] || 'sk-…');
  select.addEventListener('change', placeholder);
  placeholder();

  let saving = false;
  const save = async () => {
    if (saving) return;
    const chosen = select.value;
    const entered = input.value.trim();
    if (entered === '') return next();
    saving = true;
    try {
      // The provider is kept only together with a key that really was stored.
      await writeSecret('llm_api_key', entered);
      localStorage.setItem('llm_provider', chosen);
    } catch (e) {
      saving = false;
      console.warn(e);
      if (mine === drawing) {
        el('wz-llm-status').innerHTML = statusBox(
          '✗ Der API-Key konnte nicht gespeichert werden: Der Schlüsselbund des Systems ist nicht erreichbar.',
          'error',
        );
      }
      return;
    }
    if (mine === drawing) next();
  };
  setNav([backButton(), skipButton(), button('primary', 'Speichern & weiter', save)]);
}

async function completeStep(body, finish) {
  const mine = drawing;
  let keyStored = false;
  try {
    keyStored = !!(await readSecret('llm_api_key'));
  } catch (e) {
    console.warn(e);
  }
  if (mine !== drawing) return;
  const lines = [];
  if (state.micGranted) lines.push('✓ Mikrofon-Zugriff erteilt');
  if (WIZARD_STEPS.includes('blackhole') && state.driverPresent) lines.push('✓ BlackHole 2ch installiert');
  if (state.readyModel !== '') lines.push(`✓ Whisper-Modell "${state.readyModel}" heruntergeladen`);
  if (keyStored) lines.push('✓ API-Key gespeichert');
  const summary = lines.length
    ? '<div style="text-align:left;background:#0f172a;border-radius:12px;padding:16px 20px;margin-bottom:16px">' +
      lines
        .map((line) => `<div style="font-size:14px;color:#10b981;margin-bottom:6px">${escapeHtml(line)}</div>`)
        .join('') +
      '</div>'
    : '';
  body.innerHTML =
    '<div style="text-align:center">' +
    '<div style="font-size:44px;margin-bottom:16px">✅</div>' +
    `<h2 style="${HEADING_BIG};margin-bottom:16px">Quillmar Desktop ist bereit</h2>` +
    summary +
    '<p style="font-size:13px;color:#64748b">Nicht konfigurierte Optionen können jederzeit in den Einstellungen nachgeholt werden.</p>' +
    '</div>';
  setNav([button('primary', 'Loslegen', finish)]);
}

let finishWizard = () => {};

const STEPS = {
  welcome: welcomeStep,
  microphone: microphoneStep,
  blackhole: blackholeStep,
  whisper: whisperStep,
  llm: llmStep,
  complete: (body) => completeStep(body, () => finishWizard()),
};

// Shows the wizard; resolves when "Loslegen" has been pressed. Never rejects.
export function runSetupWizard() {
  return new Promise((resolve) => {
    resetState();
    finishWizard = () => {
      localStorage.setItem('setup_complete', '1');
      releaseSubscriptions();
      overlay.remove();
      overlay = null;
      resolve();
    };
    const queries = [
      invoke('whisper_model_status').then((status) => {
        if (status && status.ready) {
          state.readyModel = status.model;
          state.selectedModel = status.model;
        }
      }),
    ];
    if (WIZARD_STEPS.includes('blackhole')) {
      queries.push(
        invoke('check_system_audio').then((check) => {
          state.driverPresent = !!(check && check.available);
        }),
      );
    }
    Promise.allSettled(queries).then(() => {
      overlay = document.createElement('div');
      overlay.id = 'wz-overlay';
      overlay.style.cssText =
        'position:fixed;inset:0;background:rgba(8,14,28,0.97);z-index:10000;display:flex;align-items:center;' +
        'justify-content:center;font-family:-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif';
      overlay.innerHTML =
        '<div style="background:#1e293b;border-radius:20px;padding:40px 48px;width:560px;max-width:90%;' +
        'box-shadow:0 24px 80px rgba(0,0,0,0.6)">' +
        '<div id="wz-dots" style="display:flex;justify-content:center;gap:8px;margin-bottom:32px"></div>' +
        '<div id="wz-body"></div>' +
        '<div id="wz-nav" style="display:flex;justify-content:flex-end;gap:10px;margin-top:32px"></div>' +
        '</div>';
      document.body.appendChild(overlay);
      drawStep();
    });
  });
}
