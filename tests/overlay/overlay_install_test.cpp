// Installation of the overlay script: once per document although the shell evaluates it twice,
// nothing on another host, nothing (and a warning) without the host's page API, the page API's
// members and its system-audio choice, and the order of the shell calls at installation.
#include <gtest/gtest.h>

#include "config/overlay_script.hpp"
#include "overlay_support.hpp"

namespace quillmar::test {
namespace {

// The whole scenario runs in one page script that gathers results into `o` and reports them once;
// a script that stops before its report leaves `o` empty and fails the ASSERT below rather than a
// specific expectation.
TEST(OverlayInstall, OncePerDocumentAndOnlyWhereItBelongs) {
  OverlayRun run;
  // A URL on another host of the same server; install.html navigates there last, so the final
  // report shows whether the shell evaluated the script on a foreign host.
  const std::string other = run.h.server().other_origin_url("other.html");
  // The overlay source is embedded as a JS string literal so the page can evaluate it itself with
  // Function inside frames, apart from the shell's own injection.
  run.page("install.html", "const OVERLAY = " + js_string(std::string(config::OVERLAY_SCRIPT)) +
                               ";\nconst OTHER = " + js_string(other) + ";\n" + R"JS(
async function frameWindow() {
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  await until(() => frame.contentDocument && frame.contentDocument.body);
  return frame.contentWindow;
}
(async () => {
  await overlayReady();
  await loadEvaluated();
  const o = {};
  o.flag = window.__quillmarBridgeLoaded;
  o.pills = document.querySelectorAll('#__quillmar-overlay').length;
  o.menus = document.querySelectorAll('#__quillmar-device-menu').length;
  o.styles = [Array.from(document.querySelectorAll('style')).filter((s) => s.textContent.includes('__pulse')).length,
              Array.from(document.adoptedStyleSheets)
                .filter((s) => Array.from(s.cssRules).some((r) => r.name === '__pulse')).length];
  o.menuAfterPill = $('__quillmar-overlay').nextElementSibling === $('__quillmar-device-menu');
  o.api = Object.keys(window.__quillmar).sort();
  o.pillChildren = Array.from($('__quillmar-overlay').children).map((e) => [e.tagName, e.id, e.textContent, e.title]);
  o.pillShown = pillVisible();
  o.idle = {recording: __quillmar.isRecording(), paused: __quillmar.isPaused(), stop: await __quillmar.stopRecording()};

  const sys = [];
  window.addEventListener('__quillmar-system-audio', (e) => sys.push(e.detail));
  await __quillmar.setSystemAudioDevice('Monitor of BlackHole 2ch');
  o.named = [localStorage.getItem('quillmar_system_audio_device'), __quillmar.systemAudioDevice()];
  await __quillmar.setSystemAudioDevice();
  o.unnamed = [localStorage.getItem('quillmar_system_audio_device'), __quillmar.systemAudioDevice()];
  o.sys = sys;

  // A document without the host's page API: a frame (the framework serves the top frame only).
  const bare = await frameWindow();
  const warnings = [];
  bare.console.warn = (...a) => warnings.push(a.join(' '));
  o.bareHost = typeof bare.__HOST__;
  bare.Function(OVERLAY)();
  bare.Function(OVERLAY)();
  o.bare = {warnings, flag: bare.__quillmarBridgeLoaded, api: typeof bare.__quillmar,
            elements: bare.document.querySelectorAll('[id^="__quillmar"], style').length +
                      bare.document.adoptedStyleSheets.length};

  // A host double in another frame sees each call the script makes.
  const dbl = await frameWindow();
  const calls = [], shellEvents = {};
  const answers = {check_for_update: {available: false}, get_recording_state: {recording: false, paused: false},
                   check_system_audio: {available: true, device: 'Loopback Audio'}};
  dbl.__HOST__ = {
    core: {invoke: (c, a) => { calls.push([c, a]); return Promise.resolve(answers[c] === undefined ? null : answers[c]); }},
    event: {listen: (e, f) => { calls.push(['listen', e]); shellEvents[e] = f; return Promise.resolve(() => {}); }},
  };
  dbl.Function(OVERLAY)();
  await until(() => calls.some((c) => c[0] === 'set_system_audio_device'));
  o.installCalls = calls.splice(0);
  o.doubleStop = await dbl.__quillmar.stopRecording();
  await dbl.__quillmar.pauseRecording();
  await dbl.__quillmar.resumeRecording();
  o.idleCalls = calls.splice(0);

  // A stop under way: the stop button, the page API and the shortcut ask the shell nothing more and
  // share its outcome.
  const dblStates = [], delivered = [];
  dbl.addEventListener('__quillmar-state', (e) => dblStates.push(e.detail.recording));
  dbl.__quillmar.setTranscriptHandler((t) => delivered.push(t));
  await dbl.__quillmar.startRecording();
  let finishStop;
  answers.stop_recording = new Promise((d) => { finishStop = d; });
  const stops = [dbl.__quillmar.stopRecording()];
  dbl.document.getElementById('__quillmar-stop').click();
  shellEvents['shortcut-stop-recording']({payload: null});
  stops.push(dbl.__quillmar.stopRecording());
  finishStop({text: 'Einmal gestoppt.', wav_path: '/tmp/a.wav', hallucination: false});
  o.inFlight = {results: await Promise.all(stops), calls: calls.splice(0), states: dblStates, delivered};
  o.afterStop = await dbl.__quillmar.stopRecording();
  // After a command's answer (no click): writing the clipboard works, reading it does not.
  await call('get_recording_state');
  const write = await navigator.clipboard.writeText('geschrieben').then(() => 'ok', (e) => String(e));
  await call('get_recording_state');
  const read = await Promise.race([navigator.clipboard.readText().then((t) => 'read: ' + t, (e) => e.name),
                                   sleep(60000).then(() => 'pending')]);
  const ta = document.createElement('textarea');
  document.body.appendChild(ta);
  ta.focus();
  o.clipboard = {write, read, paste: document.execCommand('paste'), pasted: ta.value};
  ta.remove();
  o.clipboard.x11 = await step('clipboard');
  await report({page: 'install', o});
  location.href = OTHER;
})();
)JS");
  // Reached only by the navigation at the end of install.html; its `done` report ends the run and
  // is the value run.run returns, checked at the end of the test.
  run.page("other.html", R"JS(
(async () => {
  await loadEvaluated();
  report({done: {flag: typeof window.__quillmarBridgeLoaded, api: typeof window.__quillmar,
                 pill: !!$('__quillmar-overlay'), host: typeof window.__HOST__}});
})();
)JS");
  run.open_app_at("install.html");
  // Answers the page's "clipboard" step with the X selection read outside the web view, so the
  // page's writeText is checked against the system clipboard.
  run.on("clipboard", [](webview::AppHandle&, const json&) { return read_x_clipboard(); });
  const json done = run.run(300s);
  json o;
  // Reports from both pages accumulate on the server; the install page's object is picked by its
  // page key, and if several matched the last one would win.
  for (const auto& r : run.h.server().reports())
    if (r.is_object() && r.value("page", "") == "install") o = r["o"];
  // Dumping every report shows what did arrive when the install page never reported.
  ASSERT_TRUE(o.is_object()) << json(run.h.server().reports()).dump();

  // One flag, one pill and one menu although the shell evaluates the script twice, so the second
  // evaluation adds nothing.
  EXPECT_EQ(o["flag"], true);
  EXPECT_EQ(o["pills"], 1);
  EXPECT_EQ(o["menus"], 1);
  // One sheet, adopted: a style element would fall to a page's style-src policy.
  EXPECT_EQ(o["styles"], json({0, 1}));
  // The menu must sit directly after the pill in the DOM.
  EXPECT_EQ(o["menuAfterPill"], true);
  // Keys are sorted in the page, so definition order does not matter; any member added to or
  // removed from the page API must be reflected in this list of twelve.
  EXPECT_EQ(o["api"], json({"clearStateHandler", "clearTranscriptHandler", "isPaused", "isRecording", "pauseRecording",
                            "resumeRecording", "setStateHandler", "setSystemAudioDevice", "setTranscriptHandler",
                            "startRecording", "stopRecording", "systemAudioDevice"}));
  // Each child in DOM order as [tagName, id, textContent, title], with empty strings where a child
  // has no text or title.
  EXPECT_EQ(o["pillChildren"], json::parse(R"X([
    ["DIV", "__quillmar-dot", "", ""],
    ["SPAN", "__quillmar-label", "Aufnahme läuft…", ""],
    ["SPAN", "__quillmar-dual", "🎙+🔊", "Mikrofon + Systemsound"],
    ["BUTTON", "__quillmar-device-btn", "⚙", "Eingabegerät wählen"],
    ["BUTTON", "__quillmar-stop", "■ Stop", "Aufnahme stoppen (⌘⇧R)"]])X"));
  // The pill stays hidden while nothing is recording.
  EXPECT_EQ(o["pillShown"], false);
  // Stopping while idle resolves to null instead of rejecting.
  EXPECT_EQ(o["idle"], json({{"recording", false}, {"paused", false}, {"stop", nullptr}}));

  // Naming a device stores it under quillmar_system_audio_device and the getter returns the same
  // name.
  EXPECT_EQ(o["named"], json({"Monitor of BlackHole 2ch", "Monitor of BlackHole 2ch"}));
  // Calling without an argument removes the stored key (getItem then gives null) and clears the
  // getter.
  EXPECT_EQ(o["unnamed"], json({nullptr, nullptr}));
  // Each setSystemAudioDevice call dispatches one '__quillmar-system-audio' event whose detail
  // carries the device, null when cleared.
  EXPECT_EQ(o["sys"], json::parse(R"([{"device": "Monitor of BlackHole 2ch"}, {"device": null}])"));
  const auto log = run.h.log();
  // The shell logs each choice it receives, so both the named and the cleared device must have
  // reached it.
  EXPECT_NE(log.find("System-Audio-Gerät: Some(\"Monitor of BlackHole 2ch\")"), std::string::npos) << log;
  EXPECT_NE(log.find("System-Audio-Gerät: None"), std::string::npos) << log;

  // The frame has no host object, which is the case the script must tolerate.
  EXPECT_EQ(o["bareHost"], "undefined");
  // Two evaluations yet one warning: the second evaluation returns at the loaded flag before
  // warning again.
  ASSERT_EQ(o["bare"]["warnings"].size(), 1u) << o["bare"].dump();
  EXPECT_TRUE(o["bare"]["warnings"][0].get<std::string>().starts_with("[Quillmar]")) << o["bare"].dump();
  // The flag is set even without a host, which is what stops the second evaluation.
  EXPECT_EQ(o["bare"]["flag"], true);
  EXPECT_EQ(o["bare"]["api"], "undefined");
  // Counts elements with a __quillmar id, style elements and adopted sheets together; none may be
  // created without a host.
  EXPECT_EQ(o["bare"]["elements"], 0);

  // Four listens come before any command; with no stored choice (cleared just before), the device
  // from the check_system_audio answer, 'Loopback Audio', is passed on as deviceName, and the page
  // waited for that last call, so the list is complete.
  EXPECT_EQ(o["installCalls"], json::parse(R"([
    ["listen", "shortcut-start-recording"], ["listen", "shortcut-stop-recording"],
    ["listen", "transcribe-status"], ["listen", "transcript-saved"],
    ["check_for_update", {}], ["get_recording_state", {}], ["check_system_audio", {}],
    ["set_system_audio_device", {"deviceName": "Loopback Audio"}]])"))
      << o["installCalls"].dump();
  // The double answered get_recording_state with recording false, so stop resolves null without
  // asking the shell.
  EXPECT_EQ(o["doubleStop"], nullptr);
  // Stop, pause and resume while idle make no shell call at all.
  EXPECT_EQ(o["idleCalls"], json::array());
  // Two API stops, a click and the shortcut event while stop_recording is pending yield a single
  // stop_recording call, the same text for both API promises, one true/false pair of state events
  // and one transcript delivery.
  EXPECT_EQ(o["inFlight"], json::parse(R"({"results": ["Einmal gestoppt.", "Einmal gestoppt."],
    "calls": [["start_recording", {}], ["stop_recording", {}]], "states": [true, false],
    "delivered": ["Einmal gestoppt."]})"))
      << o["inFlight"].dump();
  // Once the shared stop has settled, a further stop resolves null and calls nothing.
  EXPECT_EQ(o["afterStop"], nullptr);

  // After a command answer without a click, writeText succeeds and the X selection holds
  // 'geschrieben', while readText rejects with NotAllowedError (the 60 s race tells a hang from a
  // rejection) and execCommand('paste') returns false, leaving the textarea empty.
  EXPECT_EQ(
      o["clipboard"],
      json({{"write", "ok"}, {"read", "NotAllowedError"}, {"paste", false}, {"pasted", ""}, {"x11", "geschrieben"}}));

  // Another host name on the same server: no evaluation at all.
  EXPECT_EQ(done, json({{"flag", "undefined"}, {"api", "undefined"}, {"pill", false}, {"host", "object"}}));
}

}  // namespace
}  // namespace quillmar::test
