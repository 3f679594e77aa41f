// Quillmar Desktop: desktop bridge and recording overlay. The shell injects this script after each
// page load of the web app; it talks to the shell only through the host's page API
// (window.__HOST__) and gives the web app window.__quillmar.
(function () {
  'use strict';

  // The shell evaluates this twice per load; only the first evaluation in a document installs.
  if (window.__quillmarBridgeLoaded) return;
  window.__quillmarBridgeLoaded = true;

  var host = window.__HOST__;
  var invoke = host && host.core && host.core.invoke;
  var listen = host && host.event && host.event.listen;
  if (typeof invoke !== 'function' || typeof listen !== 'function') {
    console.warn('[Quillmar] Host page API (window.__HOST__) unavailable; desktop bridge not loaded.');
    return;
  }

  var FONT = '-apple-system, BlinkMacSystemFont, sans-serif';
  var FONT_SHORT = '-apple-system, sans-serif';
  var KEY_MIC = 'quillmar_mic_device';
  var KEY_SYSTEM_AUDIO = 'quillmar_system_audio_device';
  var KEY_HINT_DISMISSED = 'quillmar_blackhole_hint_dismissed';
  var LABEL_RECORDING = 'Aufnahme läuft…';
  var RECORDINGS_FOLDER = '~/.quillmar/recordings/';

  function noop() {}

  // The shell rejects with its message text; anything else is turned into one.
  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function call(command, args) {
    try {
      return Promise.resolve(invoke(command, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Storage can be switched off or full; the overlay works on without it.
  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }
  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (e) { /* not kept */ }
  }
  function storageRemove(key) {
    try {
      window.localStorage.removeItem(key);
    } catch (e) { /* not kept */ }
  }

  function el(tag, props, style) {
    var node = document.createElement(tag);
    if (props) {
      Object.keys(props).forEach(function (k) {
        if (k === 'text') node.textContent = props[k];
        else if (k === 'className') node.className = props[k];
        else node.setAttribute(k, props[k]);
      });
    }
    if (style) node.style.cssText = style;
    return node;
  }

  // Web app code must not break a flow of ours.
  function safely(fn, arg) {
    try {
      fn(arg);
    } catch (e) {
      console.error('[Quillmar]', e);
    }
  }

  // ---- 3. Pill, style sheet and device menu --------------------------------------------------

  var STYLE_RULES = [
    '#__quillmar-overlay{position:fixed;top:12px;right:12px;z-index:999999;',
    'background:rgba(20,20,20,0.92);color:#fff;font-family:' + FONT + ';font-size:13px;',
    'padding:8px 14px;border-radius:20px;box-shadow:0 4px 20px rgba(0,0,0,0.4);',
    '-webkit-backdrop-filter:blur(8px);backdrop-filter:blur(8px);display:none;',
    'align-items:center;gap:8px}',
    '#__quillmar-overlay.visible{display:flex}',
    '#__quillmar-dot{width:10px;height:10px;border-radius:50%;background:#ef4444;',
    'animation:__pulse 1.2s ease-in-out infinite;flex-shrink:0}',
    '#__quillmar-dot.paused{background:#f59e0b;animation:none}',
    '@keyframes __pulse{0%,100%{opacity:1;transform:scale(1)}50%{opacity:0.5;transform:scale(0.8)}}',
    '#__quillmar-stop{background:rgba(255,255,255,0.12);border:none;color:#fff;padding:3px 10px;',
    'border-radius:12px;font-family:inherit;font-size:12px;cursor:pointer}',
    '#__quillmar-stop:hover{background:rgba(255,255,255,0.25)}',
    '#__quillmar-device-btn{background:transparent;border:none;color:rgba(255,255,255,0.6);',
    'font-family:inherit;font-size:14px;padding:0 2px;line-height:1;cursor:pointer}',
    '#__quillmar-device-btn:hover{color:#fff}',
    '#__quillmar-device-menu{position:fixed;top:50px;right:12px;z-index:9999999;',
    'background:rgba(20,20,20,0.97);border-radius:14px;padding:8px;min-width:260px;',
    'box-shadow:0 8px 32px rgba(0,0,0,0.5);-webkit-backdrop-filter:blur(12px);',
    'backdrop-filter:blur(12px);display:none;font-family:' + FONT_SHORT + '}',
    '#__quillmar-device-menu.open{display:block}',
    '#__quillmar-device-menu p{color:rgba(255,255,255,0.4);font-size:11px;margin:4px 8px 6px}',
    '.qm-device-item{display:flex;align-items:center;gap:8px;padding:8px 10px;border-radius:8px;',
    'cursor:pointer;font-size:13px;color:#fff}',
    '.qm-device-item:hover{background:rgba(255,255,255,0.1)}',
    '.qm-device-item.active{background:rgba(59,130,246,0.3)}',
    '.qm-device-dot{width:6px;height:6px;border-radius:50%;background:rgba(255,255,255,0.3);flex-shrink:0}',
    '.qm-device-item.active .qm-device-dot{background:#3b82f6}',
  ].join('\n');

  // A constructed sheet adopted by the document is not subject to the page's style-src policy, which
  // blocks a style element on web apps with a strict Content-Security-Policy. It is adopted before
  // the pill exists, so the pill is never drawn unstyled.
  function applyStyleRules() {
    try {
      if (typeof CSSStyleSheet === 'function' && document.adoptedStyleSheets) {
        var sheet = new CSSStyleSheet();
        sheet.replaceSync(STYLE_RULES);
        document.adoptedStyleSheets = Array.prototype.slice.call(document.adoptedStyleSheets).concat([sheet]);
        return;
      }
    } catch (e) { /* falls back to the style element */ }
    var styleElement = document.createElement('style');
    styleElement.textContent = STYLE_RULES;
    (document.head || document.documentElement).appendChild(styleElement);
  }

  var pill = el('div', { id: '__quillmar-overlay' });
  var dot = el('div', { id: '__quillmar-dot' });
  var label = el('span', { id: '__quillmar-label', text: LABEL_RECORDING });
  var dual = el('span', { id: '__quillmar-dual', text: '🎙+🔊', title: 'Mikrofon + Systemsound' },
    'display:none;font-size:11px;background:rgba(59,130,246,0.25);color:#93c5fd;padding:2px 7px;border-radius:8px');
  var deviceButton = el('button', { id: '__quillmar-device-btn', type: 'button', text: '⚙', title: 'Eingabegerät wählen' });
  var stopButton = el('button', { id: '__quillmar-stop', type: 'button', text: '■ Stop', title: 'Aufnahme stoppen (⌘⇧R)' });
  pill.appendChild(dot);
  pill.appendChild(label);
  pill.appendChild(dual);
  pill.appendChild(deviceButton);
  pill.appendChild(stopButton);
  applyStyleRules();
  document.body.appendChild(pill);

  var menu = el('div', { id: '__quillmar-device-menu' });
  document.body.appendChild(menu);

  // ---- 4. Menu opening and closing ------------------------------------------------------------

  deviceButton.addEventListener('click', function (event) {
    event.stopPropagation();
    if (menu.classList.contains('open')) {
      menu.classList.remove('open');
      return;
    }
    openDeviceMenu();
  });
  document.addEventListener('click', function () {
    menu.classList.remove('open');
  });

  // ---- 5. Script state ------------------------------------------------------------------------

  var isRecording = false;
  var isPaused = false;
  var _selectedDevice = null;
  var _systemAudioDevice = null;
  var _transcriptHandler = null;
  var _stateHandler = null;
  // Only the newest opening of the menu fills it, so quick clicks do not list devices twice.
  var menuRequest = 0;
  // The stop under way: a second stop (button, page API, shortcut) waits for it instead of asking the
  // shell again, which would answer that no recording runs.
  var stopping = null;

  // ---- Drawing --------------------------------------------------------------------------------

  function showOverlay(text, paused) {
    if (_transcriptHandler) return;
    label.textContent = text;
    dot.classList.toggle('paused', paused === true);
    drawDualBadge();
    pill.classList.add('visible');
  }

  function drawDualBadge() {
    dual.style.display = _systemAudioDevice ? 'inline' : 'none';
  }

  function hideOverlay() {
    pill.classList.remove('visible');
    dot.classList.remove('paused');
  }

  function dispatchState() {
    window.dispatchEvent(new CustomEvent('__quillmar-state', {
      detail: { recording: isRecording, paused: isPaused, label: '' },
    }));
    if (_stateHandler) safely(_stateHandler, { recording: isRecording, paused: isPaused });
  }

  var BOTTOM_CENTRE = 'position:fixed;left:50%;transform:translateX(-50%);z-index:999999;' +
    'background:#1e293b;color:#fff;font-family:' + FONT_SHORT + ';';

  function showNotice(text) {
    var notice = el('div', { text: text }, BOTTOM_CENTRE + 'bottom:20px;padding:12px 20px;border-radius:12px;' +
      'font-size:14px;box-shadow:0 4px 20px rgba(0,0,0,0.3)');
    document.body.appendChild(notice);
    setTimeout(function () { notice.remove(); }, 4000);
  }

  // ---- Recording flows ------------------------------------------------------------------------

  function startRecording() {
    if (isRecording) return Promise.resolve();
    return call('start_recording').then(function () {
      isRecording = true;
      isPaused = false;
      showOverlay(LABEL_RECORDING, false);
      dispatchState();
    }, function (e) {
      showNotice('Aufnahme konnte nicht gestartet werden: ' + errorText(e));
    }).then(noop, noop);
  }

  function pauseRecording() {
    if (!isRecording || isPaused) return Promise.resolve();
    return call('pause_recording').then(function () {
      isPaused = true;
      showOverlay('Pausiert', true);
      dispatchState();
    }, function (e) {
      console.warn('[Quillmar] Pause failed:', e);
    }).then(noop, noop);
  }

  function resumeRecording() {
    if (!isRecording || !isPaused) return Promise.resolve();
    return call('resume_recording').then(function () {
      isPaused = false;
      showOverlay(LABEL_RECORDING, false);
      dispatchState();
    }, function (e) {
      console.warn('[Quillmar] Resume failed:', e);
    }).then(noop, noop);
  }

  function stopRecording() {
    if (stopping) return stopping;
    if (!isRecording) return Promise.resolve(null);
    showOverlay('Transkribiere…', false);
    stopping = call('stop_recording').then(function (result) {
      stopped();
      return handleTranscriptResult(result);
    }, function (e) {
      stopped();
      showNotice('Transkriptions-Fehler: ' + errorText(e));
      return null;
    }).then(null, function (e) {
      console.error('[Quillmar]', e);
      return null;
    });
    return stopping;
  }

  function stopped() {
    stopping = null;
    isRecording = false;
    isPaused = false;
    hideOverlay();
    dispatchState();
  }

  function handleTranscriptResult(result) {
    var r = result || {};
    var text = typeof r.text === 'string' ? r.text : '';
    if (r.hallucination === true) {
      if (text.trim() === '') showNotice('Kein Sprachanteil erkannt — war die Aufnahme zu kurz oder zu leise?');
      else showHallucinationDialog(r.wav_path);
      return null;
    }
    if (_transcriptHandler) safely(_transcriptHandler, text);
    else injectTranscript(text);
    return text;
  }

  function button(id, text, style) {
    var b = el('button', { id: id, type: 'button', text: text }, style);
    b.style.fontFamily = 'inherit';
    return b;
  }

  function showHallucinationDialog(wavPath) {
    var layer = el('div', null, 'position:fixed;inset:0;background:rgba(0,0,0,0.5);z-index:9999999;' +
      'display:flex;align-items:center;justify-content:center;font-family:' + FONT);
    var card = el('div', null, 'background:#fff;border-radius:16px;padding:28px 32px;max-width:400px;' +
      'box-shadow:0 20px 60px rgba(0,0,0,0.3);text-align:center');
    card.appendChild(el('div', { text: '⚠️' }, 'font-size:32px;margin-bottom:12px'));
    card.appendChild(el('h2', { text: 'Transkription fehlgeschlagen' }, 'font-size:17px;color:#111;margin:0 0 8px'));
    var message = el('p', null, 'font-size:14px;color:#555;line-height:1.5;margin:0 0 24px');
    message.appendChild(document.createTextNode('Whisper konnte das Audio nicht korrekt verarbeiten.'));
    message.appendChild(document.createElement('br'));
    message.appendChild(document.createTextNode('Die Aufnahme ist gespeichert — erneut versuchen?'));
    card.appendChild(message);
    var row = el('div', null, 'display:flex;justify-content:center;gap:10px');
    var BUTTON = 'border:none;padding:10px 22px;border-radius:10px;font-size:14px;cursor:pointer;';
    var retry = button('__qm-retry-btn', 'Erneut transkribieren',
      BUTTON + 'background:#3b82f6;color:#fff;font-weight:500');
    var skip = button('__qm-retry-cancel', 'Überspringen',
      BUTTON + 'background:#f1f5f9;color:#374151;font-weight:normal');
    row.appendChild(retry);
    row.appendChild(skip);
    card.appendChild(row);
    layer.appendChild(card);
    document.body.appendChild(layer);

    retry.addEventListener('click', function () {
      layer.remove();
      showOverlay('Transkribiere erneut…', false);
      call('retranscribe_recording', { wavPath: wavPath }).then(function (result) {
        hideOverlay();
        if (result && result.hallucination === true) {
          showNotice('Transkription weiterhin fehlerhaft. Aufnahme gespeichert unter: ' + RECORDINGS_FOLDER);
        } else {
          handleTranscriptResult(result);
        }
      }, function (e) {
        hideOverlay();
        showNotice('Fehler beim erneuten Transkribieren: ' + errorText(e));
      }).then(null, function (e) { console.error('[Quillmar]', e); });
    });
    skip.addEventListener('click', function () {
      layer.remove();
      showNotice('Aufnahme gespeichert unter: ' + RECORDINGS_FOLDER);
    });
  }

  function injectTranscript(text) {
    var field = document.querySelector(
      'textarea[placeholder*="Transkript"], textarea[name="transcript"], textarea[data-transcript]');
    if (field) {
      // UI frameworks replace the element's own value property; the prototype's setter reaches the field
      // and lets the framework see the change through the events below.
      var setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
      setter.call(field, text);
      field.dispatchEvent(new Event('input', { bubbles: true }));
      field.dispatchEvent(new Event('change', { bubbles: true }));
      field.focus();
      return;
    }
    var clipboard = navigator.clipboard;
    if (!clipboard || typeof clipboard.writeText !== 'function') return;
    clipboard.writeText(text).then(function () {
      showNotice('Transkript in Zwischenablage kopiert. Bitte im Upload-Formular einfügen.');
    }, noop);
  }

  // ---- Device menu ----------------------------------------------------------------------------

  function openDeviceMenu() {
    var request = ++menuRequest;
    menu.textContent = '';
    menu.appendChild(el('p', { text: 'Eingabegerät' }));
    call('list_audio_inputs').then(function (names) {
      return Array.isArray(names) ? names : [];
    }, function () {
      return [];
    }).then(function (names) {
      if (request !== menuRequest) return;
      names.forEach(function (name, index) {
        var deviceName = String(name);
        var active = _selectedDevice === null ? index === 0 : deviceName === _selectedDevice;
        var row = el('div', { className: active ? 'qm-device-item active' : 'qm-device-item' });
        row.appendChild(el('span', { className: 'qm-device-dot' }));
        row.appendChild(el('span', { text: deviceName }));
        row.addEventListener('click', function () { chooseDevice(deviceName); });
        menu.appendChild(row);
      });
      menu.classList.add('open');
    });
  }

  function chooseDevice(name) {
    _selectedDevice = name;
    storageSet(KEY_MIC, name);
    call('set_audio_input', { deviceName: name }).then(noop, noop).then(function () {
      showNotice('Mikrofon: ' + name);
    });
    menu.classList.remove('open');
  }

  // ---- 6. Stop button -------------------------------------------------------------------------

  stopButton.addEventListener('click', function () { stopRecording(); });

  // ---- 7. Shell events ------------------------------------------------------------------------

  function subscribe(event, handler) {
    try {
      Promise.resolve(listen(event, handler)).then(noop, function (e) {
        console.warn('[Quillmar] Event ' + event + ' not available:', e);
      });
    } catch (e) {
      console.warn('[Quillmar] Event ' + event + ' not available:', e);
    }
  }
  subscribe('shortcut-start-recording', function () { startRecording(); });
  subscribe('shortcut-stop-recording', function () { stopRecording(); });
  subscribe('transcribe-status', function (event) {
    showOverlay(String(event && event.payload != null ? event.payload : ''), false);
  });
  subscribe('transcript-saved', function (event) {
    console.log('[Quillmar Desktop] Transkript gespeichert:', event && event.payload);
  });

  // ---- 8. Update banner -----------------------------------------------------------------------

  function showUpdateBanner(info) {
    var banner = el('div', null, BOTTOM_CENTRE + 'bottom:16px;padding:10px 16px;border-radius:12px;' +
      'font-size:13px;display:flex;align-items:center;gap:10px;box-shadow:0 4px 20px rgba(0,0,0,0.3)');
    var text = el('span');
    text.appendChild(document.createTextNode('Quillmar '));
    text.appendChild(el('b', { text: String(info.latestVersion == null ? '' : info.latestVersion) }));
    text.appendChild(document.createTextNode(' verfügbar'));
    var download = button('__qm-update-dl', 'Herunterladen', 'background:#3b82f6;border:none;color:#fff;' +
      'padding:4px 12px;border-radius:8px;font-size:12px;cursor:pointer');
    var close = button('__qm-update-x', '×', 'background:transparent;border:none;color:#94a3b8;' +
      'font-size:16px;line-height:1;cursor:pointer');
    download.addEventListener('click', function () {
      call('open_url', { url: info.downloadUrl }).then(noop, noop);
    });
    close.addEventListener('click', function () { banner.remove(); });
    banner.appendChild(text);
    banner.appendChild(download);
    banner.appendChild(close);
    document.body.appendChild(banner);
  }

  call('check_for_update').then(function (info) {
    if (info && info.available === true) showUpdateBanner(info);
  }, noop).then(null, function (e) { console.error('[Quillmar]', e); });

  // ---- 9. Page API ----------------------------------------------------------------------------

  function setSystemAudioDevice(name) {
    var named = typeof name === 'string' && name !== '';
    return call('set_system_audio_device', { deviceName: named ? name : null }).then(noop, noop).then(function () {
      if (named) storageSet(KEY_SYSTEM_AUDIO, name);
      else storageRemove(KEY_SYSTEM_AUDIO);
      _systemAudioDevice = name == null ? null : name;
      window.dispatchEvent(new CustomEvent('__quillmar-system-audio', { detail: { device: _systemAudioDevice } }));
    }).then(noop, noop);
  }

  window.__quillmar = {
    startRecording: startRecording,
    pauseRecording: pauseRecording,
    resumeRecording: resumeRecording,
    stopRecording: stopRecording,
    isRecording: function () { return isRecording; },
    isPaused: function () { return isPaused; },
    systemAudioDevice: function () { return _systemAudioDevice; },
    setSystemAudioDevice: setSystemAudioDevice,
    setTranscriptHandler: function (fn) { _transcriptHandler = typeof fn === 'function' ? fn : null; },
    clearTranscriptHandler: function () { _transcriptHandler = null; },
    setStateHandler: function (fn) { _stateHandler = typeof fn === 'function' ? fn : null; },
    clearStateHandler: function () { _stateHandler = null; },
  };

  // ---- 10. Recording state from the shell (a recording goes on across page loads) ------------

  call('get_recording_state').then(function (state) {
    if (!state) return;
    isRecording = state.recording === true;
    isPaused = state.paused === true;
    if (isRecording) {
      if (isPaused) showOverlay('Pausiert', true);
      else showOverlay(LABEL_RECORDING, false);
    }
  }, noop).then(null, function (e) { console.error('[Quillmar]', e); });

  // ---- 11. Device choices and the system-audio hint -------------------------------------------

  function showHint() {
    var hint = el('div', null, BOTTOM_CENTRE + 'bottom:16px;padding:14px 18px;border-radius:14px;' +
      'font-size:13px;line-height:1.5;display:flex;align-items:flex-start;gap:12px;max-width:420px;' +
      'box-shadow:0 4px 24px rgba(0,0,0,0.4)');
    hint.appendChild(el('span', { text: '🎧' }, 'font-size:20px'));
    var body = el('div');
    body.appendChild(el('b', { text: 'Systemsound nicht verfügbar' }, 'display:block'));
    body.appendChild(el('span', { text: 'Für Remote-Call-Aufnahmen empfehlen wir BlackHole (kostenlos):' },
      'color:#94a3b8'));
    body.appendChild(document.createElement('br'));
    body.appendChild(el('code', { text: 'brew install blackhole-2ch' }, 'color:#60a5fa;font-size:12px'));
    hint.appendChild(body);
    var ok = button('__qm-bh-ok', 'Verstanden', 'background:rgba(255,255,255,0.12);border:none;color:#fff;' +
      'padding:6px 14px;border-radius:8px;font-size:12px;white-space:nowrap;cursor:pointer');
    ok.addEventListener('click', function () {
      storageSet(KEY_HINT_DISMISSED, '1');
      hint.remove();
    });
    hint.appendChild(ok);
    document.body.appendChild(hint);
    setTimeout(function () { hint.remove(); }, 20000);
  }

  call('check_system_audio').then(function (check) {
    var mic = storageGet(KEY_MIC);
    if (mic) {
      call('set_audio_input', { deviceName: mic }).then(noop, noop);
      _selectedDevice = mic;
    }
    if (check && check.available === true && check.device) {
      var device = storageGet(KEY_SYSTEM_AUDIO) || check.device;
      call('set_system_audio_device', { deviceName: device }).then(noop, noop);
      storageSet(KEY_SYSTEM_AUDIO, device);
      _systemAudioDevice = device;
      // A pill restored before this answer shows what the running recording takes in.
      if (pill.classList.contains('visible')) drawDualBadge();
    } else if (check && check.available === false && storageGet(KEY_HINT_DISMISSED) === null) {
      showHint();
    }
  }, noop).then(null, function (e) { console.error('[Quillmar]', e); });
})();
