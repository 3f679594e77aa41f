// Recordings driven by the web app's own buttons through window.__quillmar, end to end on the audio
// server with a scripted transcription: the transcript reaches the transcript field (past a framework's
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
// A recording of the web app's button; the test waits meanwhile until the microphone has delivered.
async function record(name) {
  rec.click();
  await until(() => __quillmar.isRecording());
  await step(name);
  rec.click();
  return lastStop;
}
// Notices that say a stop failed, however briefly they showed.
const stopErrors = [];
new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => {
  if (n.textContent && n.textContent.startsWith('Transkriptions-Fehler')) stopErrors.push(n.textContent);
}))).observe(document.body, {childList: true});
)JS";

// Environment of a recording test: no process tap, temporary files in a directory of the test,
// the generated model.
struct RecordingSetup {
  SwVersStandIn no_sw_vers{"", true};
  TempDir tmp;
  // tmp is declared before tmpdir because members are initialized in declaration order, and tmpdir
  // reads tmp.path().
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
};

void use_test_model(ShellHarness& h) {
  const fs::path model = models_dir() / "ggml-tiny.bin";
  write_test_model(model);
  // Called before run() so that the runner already has the model path when the first stop
  // transcribes. It writes a freshly generated model file into models_dir() and sets its path on
  // the whisper runner while holding the runner's lock.
  h.state()->whisper_runner.lock()->set_model_path(model);
}

TEST(OverlayRoad, TranscriptReachesFieldHandlerAndClipboard) {
  require_server();
  RecordingSetup env;
  OverlayRun run;
  use_test_model(run.h);
  TempDir fixtures;
  // The spoken sentence is written as an audio file under fixtures; the "recording" step plays it
  // into the mic_feed source.
  const auto speech = make_speech(fixtures.path(), "Guten Morgen. Wir besprechen heute den Zeitplan für das Projekt.");
  const std::string text1 = "Guten Morgen, wir besprechen heute den Zeitplan.";
  const std::string text2 = "Zweite Aufnahme für den eigenen Handler.";
  const std::string text3 = "Dritte Aufnahme <b>in die Zwischenablage</b> & mehr.";
  // The answers come back in the order of the transcriptions: text1 for the first stop, text2 for
  // the handler recording and text3 for the clipboard recording. Because text3 carries markup and
  // an ampersand, the clipboard comparison and noticeMarkup show that the text travels as plain
  // text.
  ScriptedTranscriber transcriber({text1, text2, text3});
  // The first transcription lasts until the page has shown and the test has seen the transcribing pill.
  std::promise<void> transcribing_seen;
  std::shared_future<void> transcribing_done = transcribing_seen.get_future().share();
  // Only the call that still finds files() empty waits. It blocks until the "transcribing-seen"
  // step fulfils the promise, so that the page can read and photograph the "Transkribiere…" state
  // before any result exists. The 180 s bound turns a page that never gets there into a failure
  // rather than a hang.
  transcriber.during = [&](const std::string&) {
    if (transcriber.files().empty()) {
      EXPECT_EQ(transcribing_done.wait_for(180s), std::future_status::ready) << "the transcribing pill never showed";
    }
  };

  // The page opens with a plain textarea that matches no selector. The first framework field
  // matches by its placeholder, and the second matches by data-transcript. Only the first field
  // may receive text1, which shows the order in which fields are chosen.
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
  await pictureStep('recording', () => __quillmar.isRecording() && !__quillmar.isPaused() && pillVisible());
  pause.click();
  await until(() => __quillmar.isPaused());
  o.pausedLabel = $('__quillmar-label').textContent;
  o.pausedDot = $('__quillmar-dot').className;
  await pictureStep('paused', () => __quillmar.isPaused() && pillVisible());
  pause.click();
  await until(() => !__quillmar.isPaused());
  o.resumedLabel = $('__quillmar-label').textContent;
  o.resumedDot = $('__quillmar-dot').className;
  rec.click();
  // Asked again while the first stop transcribes: by the pill's button and by the page API.
  $('__quillmar-stop').click();
  const stopAgain = __quillmar.stopRecording();
  o.transcribing = {label: $('__quillmar-label').textContent, shown: pillVisible(),
                    pulse: getComputedStyle($('__quillmar-dot')).animationName};
  await holdPulse();
  await pictureStep('transcribing', () => pillVisible() && $('__quillmar-label').textContent === 'Transkribiere…');
  await step('transcribing-seen');  // lets the transcription end
  releasePulse();
  o.stop1 = await lastStop;
  o.stop1Again = await stopAgain;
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
  o.stop2 = await record('handler');
  if (seen.takeRecords().length) shown = shown || pillVisible();
  seen.disconnect();
  o.handler = {got, shown, field: field.value};

  // No handler and no field: the clipboard and its notice.
  __quillmar.clearTranscriptHandler();
  field.remove();
  later.remove();
  o.stop3 = await record('clip');
  o.noticeShown = !!(await until(() => hasText('Transkript in Zwischenablage kopiert. Bitte im Upload-Formular einfügen.')));
  o.noticeMarkup = Array.from(document.body.children)
    .filter((e) => e.textContent.startsWith('Transkript in Zwischenablage')).map((e) => e.children.length);
  o.clipboard = await pictureStep('clipboard', () => hasText('Transkript in Zwischenablage kopiert.'));
  o.states = states;
  o.handled = handled;
  o.stopErrors = stopErrors;
  report({done: o});
})();
)JS");
  run.open_app_at("road.html");

  // Each answer of "go" lets the page's step() go on. This action also waits until the recorder
  // holds microphone audio, and only then plays the speech into the microphone.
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
    // The rectangle spans 308×36 pixels at the top right, wide enough to cover the pill's dot
    // wherever the label puts it. A tolerance of 30 allows for antialiasing at the dot's edge.
    EXPECT_TRUE(has_colour(pic, pic.width - 320, 12, pic.width - 12, 48, 0xf59e0b, 30)) << "no amber dot";
    return std::string("go");
  });
  run.on("transcribing", [&](webview::AppHandle& app, const json&) {
    Picture pic = screenshot(app, "pill-transcribing");
    // The page has frozen the pulse animation at its start before this step, so the red dot is
    // drawn at full strength.
    EXPECT_TRUE(has_colour(pic, pic.width - 320, 12, pic.width - 12, 48, 0xef4444, 16)) << "no red dot";
    return std::string("go");
  });
  // The promise is fulfilled here, which releases the first transcription. This may only run once,
  // since a second set_value on a std::promise throws; OverlayRun's handled_ set keeps each step's
  // action to a single run.
  run.on("transcribing-seen", [&](webview::AppHandle&, const json&) {
    transcribing_seen.set_value();
    return std::string("go");
  });
  // Both steps come from record() in kRecordButtons. The only work is to wait for microphone audio
  // before the page clicks stop.
  for (const char* name : {"handler", "clip"})
    run.on(name, [&](webview::AppHandle&, const json&) {
      EXPECT_TRUE(mic_delivers(run.h));
      return std::string("go");
    });
  run.on("clipboard", [&](webview::AppHandle& app, const json&) {
    screenshot(app, "notice");
    // The clipboard text is returned as the step's answer, and pictureStep returns it to the page
    // as o.clipboard. So the comparison with text3 checks what another X client reads.
    return read_x_clipboard();
  });

  // The limit only ends a page that never finishes, below the test's own time-out.
  const json o = run.run(570s);
  ASSERT_TRUE(o.is_object());
  EXPECT_EQ(o["recordingLabel"], "Aufnahme läuft…");
  EXPECT_EQ(o["pausedLabel"], "Pausiert");
  EXPECT_EQ(o["pausedDot"], "paused");
  EXPECT_EQ(o["resumedLabel"], "Aufnahme läuft…");
  // An empty class means the "paused" class was removed on resume.
  EXPECT_EQ(o["resumedDot"], "");
  EXPECT_EQ(o["transcribing"], json({{"label", "Transkribiere…"}, {"shown", true}, {"pulse", "__pulse"}}));
  // The stop's promise resolves with the transcript itself, while the same text also lands in the
  // field.
  EXPECT_EQ(o["stop1"], text1);
  // The stop under way answered the second request too, without a failure of its own.
  EXPECT_EQ(o["stop1Again"], text1);
  EXPECT_EQ(o["stopErrors"], json::array());
  EXPECT_EQ(o["pillAfterStop"], false);
  // The field's value reached the framework tracker, which only happens when the value is set
  // through the prototype's setter and an input event follows. The events fired as input, then
  // change, and the field was focused.
  EXPECT_EQ(o["field"], json({{"value", text1},
                              {"framework", {{"value", text1}, {"events", {"input", "change"}}}},
                              {"focused", true}}));
  // The second matching field and the plain textarea stay empty, so exactly one field is written.
  EXPECT_EQ(o["later"], "");
  EXPECT_EQ(o["plain"], "");
  EXPECT_EQ(o["stop2"], text2);
  // The handler received text2 once, and the pill observer never saw the pill visible. The field
  // still holds text1, so the handler replaced delivery to the field rather than adding to it.
  EXPECT_EQ(o["handler"], json({{"got", {text2}}, {"shown", false}, {"field", text1}}));
  EXPECT_EQ(o["stop3"], text3);
  EXPECT_EQ(o["noticeShown"], true);
  EXPECT_EQ(o["clipboard"], text3);
  // The notice holding text3 has zero child elements, so the transcript's markup was not parsed
  // into nodes.
  EXPECT_EQ(o["noticeMarkup"], json::array({0}));

  const json on = {{"recording", true}, {"paused", false}, {"label", ""}};
  const json paused = {{"recording", true}, {"paused", true}, {"label", ""}};
  const json off = {{"recording", false}, {"paused", false}, {"label", ""}};
  // The expected states trace the three recordings: start, pause, resume, stop for the first;
  // start and stop for the handler recording; start and stop for the clipboard one. That makes
  // eight events, each with an empty label.
  EXPECT_EQ(o["states"], json({on, paused, on, off, on, off, on, off})) << o["states"].dump();
  // The state handler is expected to get the same sequence as the window events, minus the label
  // key. The expectation is built by copying each state and erasing "label".
  json handled = json::array();
  for (auto s : o["states"]) {
    s.erase("label");
    handled.push_back(s);
  }
  EXPECT_EQ(o["handled"], handled);

  // There are three transcriptions, so the second stop request made during the first stop did not
  // start a transcription of its own.
  ASSERT_EQ(transcriber.files().size(), 3u);
}

TEST(OverlayRoad, HallucinatedResultsGoThroughTheDialog) {
  require_server();
  RecordingSetup env;
  OverlayRun run;
  use_test_model(run.h);
  const std::string retried = "Nach dem zweiten Versuch: ein brauchbarer Text.";
  // The seven answers are taken in order. Whitespace goes to the blank recording and "[Musik]" to
  // the first hallucination. The retried text answers its retry. Then "[Musik]" again is followed
  // by "(Applaus)" for the retry that fails once more, and "[Musik]" comes for the skipped
  // recording. The Error answers the failing stop.
  ScriptedTranscriber transcriber({std::string("   "), std::string("[Musik]"), retried, std::string("[Musik]"),
                                   std::string("(Applaus)"), std::string("[Musik]"), Error{"Modell <b>defekt</b>"}});

  // The single framework field matches by its name attribute, and dialogOpen tests whether the
  // retry button exists.
  run.page("dialog.html", std::string(kRecordButtons) + R"JS(
const field = frameworkTextarea({name: 'transcript'});
const dialogOpen = () => !!$('__qm-retry-btn');
(async () => {
  await overlayReady();
  const o = {};
  // Blank text: the notice, no dialog.
  o.blank = await record('blank');
  o.blankNotice = !!(await until(() => hasText('Kein Sprachanteil erkannt — war die Aufnahme zu kurz oder zu leise?')));
  o.blankDialog = dialogOpen();

  // Text taken for a hallucination: the dialog; the retry delivers into the field.
  o.hallucinated = await record('hallucinated');
  await until(dialogOpen);
  const card = $('__qm-retry-btn').closest('div').parentElement;
  o.dialogText = card.innerText;
  o.cancelText = $('__qm-retry-cancel').textContent;
  await pictureStep('dialog', dialogOpen);
  const statesBefore = states.length;
  $('__qm-retry-btn').click();
  o.dialogGone = !dialogOpen();
  o.retryLabel = $('__quillmar-label').textContent;
  await until(() => field.value !== '');
  await until(() => !pillVisible());
  o.retried = {value: field.value, framework: field.framework, pill: pillVisible(), states: states.length - statesBefore};

  // Hallucinated again on the retry.
  await record('again');
  await until(dialogOpen);
  $('__qm-retry-btn').click();
  o.againNotice = !!(await until(() => hasText('Transkription weiterhin fehlerhaft. Aufnahme gespeichert unter: ~/.quillmar/recordings/')));
  o.againPill = pillVisible();

  // Skipped.
  await record('skip');
  await until(dialogOpen);
  $('__qm-retry-cancel').click();
  o.skipGone = !dialogOpen();
  o.skipNotice = !!(await until(() => hasText('Aufnahme gespeichert unter: ~/.quillmar/recordings/')));

  // A failed stop: its notice, and the recording is over all the same.
  o.failed = await record('fail');
  o.failedNotice = await until(() => overlayTexts().find((t) => t.startsWith('Transkriptions-Fehler: ')));
  o.failedState = [__quillmar.isRecording(), pillVisible(), states[states.length - 1]];
  o.states = states.length;
  report({done: o});
})();
)JS");
  run.open_app_at("dialog.html");
  // Each of the five recordings waits for microphone audio before its stop.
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
    // The bottom-left corner must show the page's colour under the dimming layer.
    EXPECT_TRUE(has_colour(pic, 0, pic.height - 40, 40, pic.height, 0x0f2058, 12)) << "page not dimmed";
    return std::string("go");
  });

  const json o = run.run(480s);
  ASSERT_TRUE(o.is_object());
  // A blank result resolves the stop with null, and only the notice shows.
  EXPECT_EQ(o["blank"], nullptr);
  EXPECT_EQ(o["blankNotice"], true);
  EXPECT_EQ(o["blankDialog"], false);
  // A result taken for a hallucination resolves the stop with null as well; the text only arrives
  // later, through the retry.
  EXPECT_EQ(o["hallucinated"], nullptr);
  EXPECT_EQ(o["dialogText"],
            "⚠️\nTranskription fehlgeschlagen\nWhisper konnte das Audio nicht korrekt verarbeiten.\n"
            "Die Aufnahme ist gespeichert — erneut versuchen?\n\nErneut transkribieren\nÜberspringen")
      << o["dialogText"].dump();
  EXPECT_EQ(o["dialogGone"], true);
  EXPECT_EQ(o["retryLabel"], "Transkribiere erneut…");
  // The retried text went through the prototype setter to the framework tracker, and the pill is
  // hidden. The retry added no state events, because states counts only events after the click.
  EXPECT_EQ(o["retried"], json({{"value", retried},
                                {"framework", {{"value", retried}, {"events", {"input", "change"}}}},
                                {"pill", false},
                                {"states", 0}}));
  EXPECT_EQ(o["againNotice"], true);
  EXPECT_EQ(o["againPill"], false);
  EXPECT_EQ(o["skipGone"], true);
  EXPECT_EQ(o["skipNotice"], true);
  EXPECT_EQ(o["failed"], nullptr);
  // The error message appears with its tags as literal text, so the notice shows it as text and
  // not as markup.
  EXPECT_EQ(o["failedNotice"], "Transkriptions-Fehler: Modell <b>defekt</b>");
  // After a failed stop, recording is off and the pill is hidden. The last state event is "off".
  EXPECT_EQ(o["failedState"], json({false, false, {{"recording", false}, {"paused", false}, {"label", ""}}}));
  EXPECT_EQ(o["states"], 10);  // a start and a stop per recording, none from the dialog

  // Each stop and each retry transcribed once.
  EXPECT_EQ(transcriber.files().size(), 7u);
}

// The overlay's look under a web app's strict policy, which blocks every style element and style
// attribute of the page (the stand-in's own page style too: the page is white).
TEST(OverlayRoad, LooksRightUnderAStrictContentSecurityPolicy) {
  require_server();
  RecordingSetup env;
  OverlayRun run;
  use_test_model(run.h);
  // One answer is enough, for the single recording this page makes.
  ScriptedTranscriber transcriber({std::string("Unter strenger Richtlinie aufgenommen.")});

  // The page checks computed styles rather than inline styles, because the policy would block
  // inline style attributes. loadEvaluated waits until the shell has evaluated the overlay after
  // the load finished, so the measurements see its final injection.
  run.page("strict.html", std::string(kRecordButtons) + R"JS(
const looks = (e, ...props) => {
  const cs = getComputedStyle(typeof e === 'string' ? $(e) : e);
  return Object.fromEntries(props.map((p) => [p, cs.getPropertyValue(p)]));
};
const display = (id) => getComputedStyle($(id)).display;
(async () => {
  await overlayReady();
  await loadEvaluated();
  const o = {};
  // The policy is in force: a style element of the page's own does nothing.
  const own = document.createElement('style');
  own.textContent = '#box{display:none}';
  document.head.appendChild(own);
  o.ownStyleBlocked = display('box') !== 'none';
  o.idle = [display('__quillmar-overlay'), display('__quillmar-device-menu')];

  rec.click();
  await until(() => __quillmar.isRecording() && pillVisible());
  o.pill = looks('__quillmar-overlay', 'position', 'top', 'right', 'z-index', 'display', 'background-color',
                 'border-radius', 'font-size');
  o.dot = looks('__quillmar-dot', 'width', 'height', 'background-color', 'animation-name');
  o.stop = looks('__quillmar-stop', 'background-color', 'font-size');
  await holdPulse();
  await pictureStep('strict-recording', () => __quillmar.isRecording() && pillVisible());
  releasePulse();

  $('__quillmar-device-btn').click();
  await until(() => $('__quillmar-device-menu').classList.contains('open'));
  o.menu = looks('__quillmar-device-menu', 'position', 'top', 'display', 'min-width', 'background-color');
  o.activeRow = looks(document.querySelector('.qm-device-item.active'), 'display', 'background-color');
  await pictureStep('strict-menu', () => $('__quillmar-device-menu').classList.contains('open'));
  document.body.click();
  o.menuClosed = display('__quillmar-device-menu');

  rec.click();
  o.transcribing = display('__quillmar-overlay');
  o.stopped = await lastStop;
  o.afterStop = display('__quillmar-overlay');
  await pictureStep('strict-stopped', () => !__quillmar.isRecording() && !pillVisible());
  report({done: o});
})();
)JS");
  // style-src 'self' without 'unsafe-inline' blocks the page's style elements and style
  // attributes. script-src keeps 'unsafe-inline' so that the page's own inline test script can
  // still run.
  const std::string policy =
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'; img-src 'self'; "
      "connect-src 'self'; object-src 'none'; base-uri 'none'";
  // The policy is registered under the page name plus ".csp" before open_app_at loads the page.
  run.h.server().add_page("strict.html.csp", policy);
  run.open_app_at("strict.html");

  run.on("strict-recording", [&](webview::AppHandle& app, const json&) {
    Picture pic = screenshot(app, "strict-policy-recording");
    // The dark pill over the white page at the top right, its red dot at full strength.
    EXPECT_TRUE(has_colour(pic, pic.width - 60, 14, pic.width - 14, 40, 0x272727, 10)) << "no pill at the top right";
    EXPECT_TRUE(has_colour(pic, pic.width - 320, 12, pic.width - 12, 48, 0xef4444, 16)) << "no red dot";
    EXPECT_TRUE(mic_delivers(run.h));
    return std::string("go");
  });
  run.on("strict-menu", [&](webview::AppHandle& app, const json&) {
    Picture pic = screenshot(app, "strict-policy-menu");
    // The search area below the pill, 268×150 pixels, covers the opened device menu where the
    // active row is highlighted.
    EXPECT_TRUE(has_colour(pic, pic.width - 280, 50, pic.width - 12, 200, 0x253a5d, 16)) << "no active row";
    return std::string("go");
  });
  run.on("strict-stopped", [&](webview::AppHandle& app, const json&) {
    Picture pic = screenshot(app, "strict-policy-stopped");
    // No pixel near the pill's colour, within 30, may remain in the top-right strip after the
    // stop.
    EXPECT_FALSE(has_colour(pic, pic.width - 320, 0, pic.width, 60, 0x272727, 30)) << "the pill stayed";
    return std::string("go");
  });

  const json o = run.run(240s);
  ASSERT_TRUE(o.is_object());
  // The box stays displayed, so the style element the page added had no effect.
  EXPECT_EQ(o["ownStyleBlocked"], true);
  // While idle, both the pill and the device menu are hidden.
  EXPECT_EQ(o["idle"], json({"none", "none"}));
  EXPECT_EQ(o["pill"], json({{"position", "fixed"},
                             {"top", "12px"},
                             {"right", "12px"},
                             {"z-index", "999999"},
                             {"display", "flex"},
                             {"background-color", "rgba(20, 20, 20, 0.92)"},
                             {"border-radius", "20px"},
                             {"font-size", "13px"}}));
  EXPECT_EQ(o["dot"], json({{"width", "10px"},
                            {"height", "10px"},
                            {"background-color", "rgb(239, 68, 68)"},
                            {"animation-name", "__pulse"}}));
  EXPECT_EQ(o["stop"], json({{"background-color", "rgba(255, 255, 255, 0.12)"}, {"font-size", "12px"}}));
  EXPECT_EQ(o["menu"], json({{"position", "fixed"},
                             {"top", "50px"},
                             {"display", "block"},
                             {"min-width", "260px"},
                             {"background-color", "rgba(20, 20, 20, 0.97)"}}));
  EXPECT_EQ(o["activeRow"], json({{"display", "flex"}, {"background-color", "rgba(59, 130, 246, 0.3)"}}));
  EXPECT_EQ(o["menuClosed"], "none");
  // Right after the stop click, the pill is still displayed while the transcription runs. It is
  // hidden only once the stop's promise has resolved.
  EXPECT_EQ(o["transcribing"], "flex");
  EXPECT_EQ(o["stopped"], "Unter strenger Richtlinie aufgenommen.");
  EXPECT_EQ(o["afterStop"], "none");
}

}  // namespace
}  // namespace quillmar::test
