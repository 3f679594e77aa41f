// Recordings driven by the web app's own buttons through window.__quillmar, end to end on the audio
// server with the generated model: the transcript reaches the transcript field (past a framework's
// value tracker), a registered handler (no pill ever), or the X clipboard with its notice; and the
// results taken for hallucinations go through the dialog.
#include <gtest/gtest.h>

#include "overlay_support.hpp"
#include "recording/recording_support.hpp"
#include "whisper/model_store.hpp"

namespace quillmar::test {
namespace {

// The web app's record and pause buttons and its listeners.
const char* kRecordButtons = R"JS(
const states = [], handled = [];
window.addEventListener('__quillmar-state', (e) => states.push(e.detail));
let lastStop = null;
const rec = document.createElement('button');
rec.textContent = 'Aufnehmen';
rec.onclick = () => {
  if (__quillmar.isRecording()) lastStop = __quillmar.stopRecording();
  else __quillmar.startRecording();
};
const pause = document.createElement('button');
pause.textContent = 'Pause';
pause.onclick = () => (__quillmar.isPaused() ? __quillmar.resumeRecording() : __quillmar.pauseRecording());
document.body.append(rec, pause);
// A recording of the web app's button; the test waits meanwhile until the microphone delivers.
async function record(name, ms) {
  rec.click();
  await until(() => __quillmar.isRecording());
  await step(name);
  await sleep(ms);
  rec.click();
  return lastStop;
}
)JS";

// Environment of a recording test: no process tap, temporary files in a directory of the test,
// the generated model.
struct RecordingSetup {
  SwVersStandIn no_sw_vers{"", true};
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
};

void use_test_model(ShellHarness& h) {
  const fs::path model = models_dir() / "ggml-tiny.bin";
  write_test_model(model);
  h.state()->whisper_runner.lock()->set_model_path(model);
}

bool mic_delivers(ShellHarness& h) {
  return wait_until(
      [&] {
        auto rec = h.state()->current_recorder.lock();
        return rec->has_value() && (*rec)->mic_buffer()->size() > 0;
      },
      5s);
}

TEST(OverlayRoad, TranscriptReachesFieldHandlerAndClipboard) {
  require_server();
  RecordingSetup env;
  OverlayRun run;
  use_test_model(run.h);
  TempDir fixtures;
  const auto speech = make_speech(fixtures.path(), "Guten Morgen. Wir besprechen heute den Zeitplan für das Projekt.");
  const std::string text1 = "Guten Morgen, wir besprechen heute den Zeitplan.";
  const std::string text2 = "Zweite Aufnahme für den eigenen Handler.";
  const std::string text3 = "Dritte Aufnahme <b>in die Zwischenablage</b> & mehr.";
  ScriptedTranscriber transcriber({text1, text2, text3}, true);
  transcriber.during = [&](const std::string&) {
    if (transcriber.files().empty() && run.has_app()) {
      Picture pic = screenshot(run.app(), "pill-transcribing");
      EXPECT_TRUE(has_colour(pic, pic.width - 320, 12, pic.width - 12, 48, 0xef4444, 40)) << "no red dot";
    }
  };

  run.page("road.html", std::string(kRecordButtons) + R"JS(
const plain = document.createElement('textarea');  // matches none of the selectors
document.body.appendChild(plain);
const field = frameworkTextarea({placeholder: 'Transkript hier einfügen'});
const later = frameworkTextarea({'data-transcript': ''});
(async () => {
  await overlayReady();
  __quillmar.setStateHandler((s) => handled.push(s));
  const o = {};
  rec.click();
  await until(() => __quillmar.isRecording() && pillVisible());
  o.recordingLabel = $('__quillmar-label').textContent;
  await step('recording');
  pause.click();
  await until(() => __quillmar.isPaused());
  o.pausedLabel = $('__quillmar-label').textContent;
  o.pausedDot = $('__quillmar-dot').className;
  await step('paused');
  pause.click();
  await until(() => !__quillmar.isPaused());
  o.resumedLabel = $('__quillmar-label').textContent;
  o.resumedDot = $('__quillmar-dot').className;
  rec.click();
  o.stop1 = await lastStop;
  o.pillAfterStop = pillVisible();
  o.field = {value: field.value, framework: field.framework, focused: document.activeElement === field};
  o.later = later.value;
  o.plain = plain.value;

  // With a handler of its own the web app gets the text and the pill never shows.
  let shown = false;
  const seen = new MutationObserver(() => { shown = shown || pillVisible(); });
  seen.observe($('__quillmar-overlay'), {attributes: true});
  const got = [];
  __quillmar.setTranscriptHandler((t) => got.push(t));
  o.stop2 = await record('handler', 300);
  await sleep(200);
  seen.disconnect();
  o.handler = {got, shown, field: field.value};

  // No handler and no field: the clipboard and its notice.
  __quillmar.clearTranscriptHandler();
  field.remove();
  later.remove();
  o.stop3 = await record('clip', 300);
  o.noticeShown = !!(await until(() => hasText('Transkript in Zwischenablage kopiert. Bitte im Upload-Formular einfügen.')));
  o.noticeMarkup = Array.from(document.body.children)
    .filter((e) => e.textContent.startsWith('Transkript in Zwischenablage')).map((e) => e.children.length);
  o.clipboard = await step('clipboard');
  o.states = states;
  o.handled = handled;
  report({done: o});
})();
)JS");
  run.open_app_at("road.html");

  run.on("recording", [&](webview::AppHandle& app, const json&) {
    Picture pic = screenshot(app, "pill-recording");
    // The dark pill at the top right over the page's blue.
    EXPECT_TRUE(has_colour(pic, pic.width - 60, 14, pic.width - 14, 40, 0x151719, 10)) << "no pill at the top right";
    EXPECT_TRUE(mic_delivers(run.h));
    play_all({{"mic_feed", speech.file}});
    return std::string("go");
  });
  run.on("paused", [&](webview::AppHandle& app, const json&) {
    Picture pic = screenshot(app, "pill-paused");
    EXPECT_TRUE(has_colour(pic, pic.width - 320, 12, pic.width - 12, 48, 0xf59e0b, 30)) << "no amber dot";
    return std::string("go");
  });
  for (const char* name : {"handler", "clip"})
    run.on(name, [&](webview::AppHandle&, const json&) {
      EXPECT_TRUE(mic_delivers(run.h));
      return std::string("go");
    });
  run.on("clipboard", [&](webview::AppHandle& app, const json&) {
    screenshot(app, "notice");
    return read_x_clipboard();
  });

  const json o = run.run(240s);
  ASSERT_TRUE(o.is_object());
  EXPECT_EQ(o["recordingLabel"], "Aufnahme läuft…");
  EXPECT_EQ(o["pausedLabel"], "Pausiert");
  EXPECT_EQ(o["pausedDot"], "paused");
  EXPECT_EQ(o["resumedLabel"], "Aufnahme läuft…");
  EXPECT_EQ(o["resumedDot"], "");
  EXPECT_EQ(o["stop1"], text1);
  EXPECT_EQ(o["pillAfterStop"], false);
  EXPECT_EQ(o["field"], json({{"value", text1},
                              {"framework", {{"value", text1}, {"events", {"input", "change"}}}},
                              {"focused", true}}));
  EXPECT_EQ(o["later"], "");
  EXPECT_EQ(o["plain"], "");
  EXPECT_EQ(o["stop2"], text2);
  EXPECT_EQ(o["handler"], json({{"got", {text2}}, {"shown", false}, {"field", text1}}));
  EXPECT_EQ(o["stop3"], text3);
  EXPECT_EQ(o["noticeShown"], true);
  EXPECT_EQ(o["clipboard"], text3);
  EXPECT_EQ(o["noticeMarkup"], json::array({0}));

  const json on = {{"recording", true}, {"paused", false}, {"label", ""}};
  const json paused = {{"recording", true}, {"paused", true}, {"label", ""}};
  const json off = {{"recording", false}, {"paused", false}, {"label", ""}};
  EXPECT_EQ(o["states"], json({on, paused, on, off, on, off, on, off})) << o["states"].dump();
  json handled = json::array();
  for (auto s : o["states"]) {
    s.erase("label");
    handled.push_back(s);
  }
  EXPECT_EQ(o["handled"], handled);

  // The real model ran on each recording; the first one held the speech.
  ASSERT_EQ(transcriber.files().size(), 3u);
  for (const auto& r : transcriber.real_results()) EXPECT_TRUE(r.ok()) << r.error();
}

TEST(OverlayRoad, HallucinatedResultsGoThroughTheDialog) {
  require_server();
  RecordingSetup env;
  OverlayRun run;
  use_test_model(run.h);
  const std::string retried = "Nach dem zweiten Versuch: ein brauchbarer Text.";
  ScriptedTranscriber transcriber({std::string("   "), std::string("[Musik]"), retried, std::string("[Musik]"),
                                   std::string("(Applaus)"), std::string("[Musik]"), Error{"Modell <b>defekt</b>"}});

  run.page("dialog.html", std::string(kRecordButtons) + R"JS(
const field = frameworkTextarea({name: 'transcript'});
const dialogOpen = () => !!$('__qm-retry-btn');
(async () => {
  await overlayReady();
  const o = {};
  // Blank text: the notice, no dialog.
  o.blank = await record('blank', 300);
  o.blankNotice = !!(await until(() => hasText('Kein Sprachanteil erkannt — war die Aufnahme zu kurz oder zu leise?')));
  o.blankDialog = dialogOpen();

  // Text taken for a hallucination: the dialog; the retry delivers into the field.
  o.hallucinated = await record('hallucinated', 300);
  await until(dialogOpen);
  const card = $('__qm-retry-btn').closest('div').parentElement;
  o.dialogText = card.innerText;
  o.cancelText = $('__qm-retry-cancel').textContent;
  await step('dialog');
  const statesBefore = states.length;
  $('__qm-retry-btn').click();
  o.dialogGone = !dialogOpen();
  o.retryLabel = $('__quillmar-label').textContent;
  await until(() => field.value !== '');
  await until(() => !pillVisible());
  o.retried = {value: field.value, framework: field.framework, pill: pillVisible(), states: states.length - statesBefore};

  // Hallucinated again on the retry.
  await record('again', 300);
  await until(dialogOpen);
  $('__qm-retry-btn').click();
  o.againNotice = !!(await until(() => hasText('Transkription weiterhin fehlerhaft. Aufnahme gespeichert unter: ~/.quillmar/recordings/')));
  o.againPill = pillVisible();

  // Skipped.
  await record('skip', 300);
  await until(dialogOpen);
  $('__qm-retry-cancel').click();
  o.skipGone = !dialogOpen();
  o.skipNotice = !!(await until(() => hasText('Aufnahme gespeichert unter: ~/.quillmar/recordings/')));

  // A failed stop: its notice, and the recording is over all the same.
  o.failed = await record('fail', 300);
  o.failedNotice = await until(() => overlayTexts().find((t) => t.startsWith('Transkriptions-Fehler: ')));
  o.failedState = [__quillmar.isRecording(), pillVisible(), states[states.length - 1]];
  o.states = states.length;
  report({done: o});
})();
)JS");
  run.open_app_at("dialog.html");
  for (const char* name : {"blank", "hallucinated", "again", "skip", "fail"})
    run.on(name, [&](webview::AppHandle&, const json&) {
      EXPECT_TRUE(mic_delivers(run.h));
      return std::string("go");
    });
  run.on("dialog", [&](webview::AppHandle& app, const json&) {
    Picture pic = screenshot(app, "hallucination-dialog");
    // The dimmed page around the white card.
    EXPECT_TRUE(
        has_colour(pic, pic.width / 2 - 20, pic.height / 2 - 20, pic.width / 2 + 20, pic.height / 2 + 20, 0xffffff, 2));
    EXPECT_TRUE(has_colour(pic, 0, pic.height - 40, 40, pic.height, 0x0f2058, 12)) << "page not dimmed";
    return std::string("go");
  });

  const json o = run.run(240s);
  ASSERT_TRUE(o.is_object());
  EXPECT_EQ(o["blank"], nullptr);
  EXPECT_EQ(o["blankNotice"], true);
  EXPECT_EQ(o["blankDialog"], false);
  EXPECT_EQ(o["hallucinated"], nullptr);
  EXPECT_EQ(o["dialogText"],
            "⚠️\nTranskription fehlgeschlagen\nWhisper konnte das Audio nicht korrekt verarbeiten.\n"
            "Die Aufnahme ist gespeichert — erneut versuchen?\n\nErneut transkribieren\nÜberspringen")
      << o["dialogText"].dump();
  EXPECT_EQ(o["dialogGone"], true);
  EXPECT_EQ(o["retryLabel"], "Transkribiere erneut…");
  EXPECT_EQ(o["retried"], json({{"value", retried},
                                {"framework", {{"value", retried}, {"events", {"input", "change"}}}},
                                {"pill", false},
                                {"states", 0}}));
  EXPECT_EQ(o["againNotice"], true);
  EXPECT_EQ(o["againPill"], false);
  EXPECT_EQ(o["skipGone"], true);
  EXPECT_EQ(o["skipNotice"], true);
  EXPECT_EQ(o["failed"], nullptr);
  EXPECT_EQ(o["failedNotice"], "Transkriptions-Fehler: Modell <b>defekt</b>");
  EXPECT_EQ(o["failedState"], json({false, false, {{"recording", false}, {"paused", false}, {"label", ""}}}));
  EXPECT_EQ(o["states"], 10);  // a start and a stop per recording, none from the dialog

  // Each stop and each retry transcribed once.
  EXPECT_EQ(transcriber.files().size(), 7u);
}

}  // namespace
}  // namespace quillmar::test
