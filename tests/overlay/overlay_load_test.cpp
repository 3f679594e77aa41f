// What the overlay takes over at each page load and shows from outside text: the device menu on
// the audio server's real devices, the stored device choices, the update banner from a releases
// stand-in, the system-audio hint without a loopback device, a paused recording across a reload,
// and the global shortcut.
#include <gtest/gtest.h>

#include "overlay_support.hpp"
#include "recording/recording_support.hpp"
#include "shell/audio_devices.hpp"
#include "shell_commands/local_server.hpp"
#include "whisper/model_store.hpp"

namespace quillmar::test {
namespace {

// A module loaded on the harness's audio server for the life of the object.
class PulseModule {
 public:
  // pactl prints the new module's index followed by a newline; trailing newlines and spaces are
  // trimmed so the text can be passed back to unload-module.
  PulseModule(const std::string& name, const std::string& args) {
    index_ = run_text("pactl", {"load-module", name, args});
    while (!index_.empty() && (index_.back() == '\n' || index_.back() == ' ')) index_.pop_back();
  }
  // Unloads only what this object loaded; with empty output nothing is unloaded. Declared before
  // OverlayRun in the test, so the module outlives the run.
  ~PulseModule() {
    if (!index_.empty()) run_text("pactl", {"unload-module", index_});
  }

 private:
  // The module index as pactl printed it, kept as text.
  std::string index_;
};

// Takes the loopback sink ("BlackHole 2ch") off the audio server and puts it back afterwards.
class WithoutLoopbackSink {
 public:
  // Rows of `pactl list short modules` are index, name and arguments separated by tabs; every null
  // sink whose arguments contain the loopback sink's name is unloaded.
  WithoutLoopbackSink() {
    for (const auto& line : lines(run_text("pactl", {"list", "short", "modules"}))) {
      auto fields = split(line, '\t');
      if (fields.size() >= 3 && fields[1] == "module-null-sink" &&
          fields[2].find("sink_name=blackhole") != std::string::npos) {
        // With several matches only the last one's arguments are kept, so only that sink is loaded
        // again later.
        args_ = fields[2];
        run_text("pactl", {"unload-module", fields[0]});
      }
    }
    // EXPECT rather than ASSERT: the test goes on, and the destructor then restores nothing.
    EXPECT_FALSE(args_.empty()) << "the harness has no loopback sink";
  }
  ~WithoutLoopbackSink() {
    if (args_.empty()) return;
    // Reloads the sink with its original arguments and makes it the default sink again, since
    // unloading it changed the default.
    run_text("pactl", {"load-module", "module-null-sink", args_});
    run_text("pactl", {"set-default-sink", "blackhole"});
  }

 private:
  // Keeps empty fields: "a\tb\n" split on '\n' gives ["a\tb", ""], and that empty last row has one
  // field, so the size check at the caller skips it.
  static std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out(1);
    for (char c : text) {
      if (c == sep)
        out.emplace_back();
      else
        out.back() += c;
    }
    return out;
  }
  static std::vector<std::string> lines(const std::string& text) { return split(text, '\n'); }
  // Arguments of the removed sink; empty means nothing was removed.
  std::string args_;
};

// The web-app stand-in's certificate first (the web view trusts the file's first one), then the
// releases stand-in's, so both servers are trusted.
class BothCertificates {
 public:
  // file_ is built from dir_ and env_ from file_, so the member order dir_, file_, env_ is
  // required; the variable points at the path before the body writes the file.
  BothCertificates(const WebAppServer& web, const LocalServer& releases)
      : file_(dir_.path() / "both.pem"), env_("QUILLMAR_EXTRA_CA_FILE", file_.string()) {
    // Concatenation order sets which certificate comes first in the file.
    write_file(file_, read_file(web.cert_file()) + read_file(releases.dir() / "cert.pem"));
  }

 private:
  // Destroyed in reverse order: the variable is restored before the directory and its file go.
  TempDir dir_;
  fs::path file_;
  ScopedEnv env_;
};

// An `xdg-open` on PATH that writes its arguments into a file.
class OpenerStandIn {
 public:
  // Prefixing PATH makes this directory's xdg-open shadow the system one for the object's
  // lifetime.
  OpenerStandIn() : path_("PATH", dir_.path().string() + ":" + std::string(std::getenv("PATH"))) {
    const fs::path script = dir_.path() / "xdg-open";
    // The script writes all its arguments, with no trailing newline, into `opened`, overwriting
    // the previous call's.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$*\" > '" << (dir_.path() / "opened").string() << "'\n";
    // owner_all includes execute permission, without which the script could not run.
    fs::permissions(script, fs::perms::owner_all);
  }
  // Reads what the last xdg-open call wrote.
  std::string opened() const { return read_text(dir_.path() / "opened"); }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// Shared page helpers: rows() gives [text, active] per menu item in menu order; openMenu clicks
// the gear and waits until the menu carries the open class.
const char* kMenuHelpers = R"JS(
const menuOpen = () => $('__quillmar-device-menu').classList.contains('open');
const rows = () => Array.from(document.querySelectorAll('#__quillmar-device-menu .qm-device-item'))
  .map((r) => [r.textContent, r.classList.contains('active')]);
async function openMenu() {
  $('__quillmar-device-btn').click();
  await until(menuOpen);
}
)JS";

// Besides the menu, the test also covers the stored choices, the update banner and the link
// opener, each backed by a fixture object in this body.
TEST(OverlayLoad, DeviceMenuStoredChoicesUpdateBannerAndMarkup) {
  require_server();
  // Markup in a device description checks that the menu inserts names as text.
  const std::string markup_device = "<b>Fett</b>&amp;<i>Mikro</i>";
  // A remapped source over the mic feed's monitor adds an input whose description is the markup;
  // it is loaded before the run so the overlay sees it on its first enumeration.
  PulseModule markup_source("module-remap-source",
                            "source_name=qm_markup master=mic_feed.monitor channels=1 "
                            "source_properties=device.description='" +
                                markup_device + "'");
  OverlayRun run;
  LocalServer releases;
  // Kept alive for the whole run so both servers' certificates stay trusted while the page loads.
  BothCertificates certificates(run.h.server(), releases);
  // The update check goes to the local releases server; the tag v9.9.9 appears without its v as
  // 9.9.9 in the banner.
  ScopedEnv api("QUILLMAR_UPDATE_API_URL", releases.base_url());
  ScopedEnv repository("QUILLMAR_UPDATE_REPOSITORY", "quillmar/Quillmar-Desktop");
  releases.set_routes({{"/repos/quillmar/Quillmar-Desktop/releases/latest",
                        {{"body", R"({"tag_name":"v9.9.9","html_url":"https://example.com/quillmar/9.9.9"})"}}}});
  OpenerStandIn opener;
  // If this name were inserted as HTML, the broken image's onerror would set window.__xss.
  const std::string missing = "<b>kein</b> <img src=x onerror=\"window.__xss=1\">Gerät";

  // Storing the system-audio choice on a first page means devices.html loads with it already
  // present, as at any later page load.
  run.page("prep.html", R"JS(
localStorage.setItem('quillmar_system_audio_device', 'Monitor of Mic feed');
location.href = 'devices.html';
)JS");
  run.page("devices.html", std::string(kMenuHelpers) + "const MISSING = " + js_string(missing) + ";\n" + R"JS(
(async () => {
  await overlayReady();
  const o = {};
  await until(() => __quillmar.systemAudioDevice());
  o.system = [__quillmar.systemAudioDevice(), localStorage.getItem('quillmar_system_audio_device')];
  await until(() => $('__qm-update-dl'));
  const banner = $('__qm-update-dl').parentElement;
  o.banner = [banner.textContent, banner.querySelector('b').textContent];

  await openMenu();
  const menu = $('__quillmar-device-menu');
  o.heading = menu.firstChild.textContent;
  o.menu = rows();
  o.menuMarkup = menu.querySelectorAll('b, i, img').length;
  await pictureStep('menu', () => menuOpen() && $('__qm-update-dl'));
  $('__quillmar-device-btn').click();
  o.closedByGear = !menuOpen();

  await openMenu();
  Array.from(menu.querySelectorAll('.qm-device-item')).find((r) => r.textContent === 'Virtual Microphone').click();
  o.closedByRow = !menuOpen();
  o.chosenNotice = !!(await until(() => hasText('Mikrofon: Virtual Microphone')));
  o.micStored = localStorage.getItem('quillmar_mic_device');
  await openMenu();
  o.menuAfterChoice = rows();
  document.body.click();
  o.closedByPage = !menuOpen();

  // An error text with markup in it: shown as text.
  await call('set_audio_input', {deviceName: MISSING});
  await __quillmar.startRecording();
  o.startError = await until(() => overlayTexts().find((t) => t.startsWith('Aufnahme konnte nicht gestartet werden')));
  o.recording = __quillmar.isRecording();
  o.noticeMarkup = Array.from(document.body.children)
    .filter((e) => e.textContent.startsWith('Aufnahme konnte nicht')).map((e) => e.children.length);
  o.xss = window.__xss === undefined;
  await pictureStep('notice-error', () => hasText('Aufnahme konnte nicht gestartet werden'));
  await call('set_audio_input', {deviceName: 'Virtual Microphone'});

  $('__qm-update-dl').click();
  o.opened = await step('opened');
  o.bannerAfterDownload = !!$('__qm-update-dl');
  $('__qm-update-x').click();
  o.bannerAfterClose = !!$('__qm-update-dl');
  report({done: o});
})();
)JS");
  // Starting at prep.html makes devices.html the second load.
  run.open_app_at("prep.html");
  run.on("menu", [&](webview::AppHandle& app, const json&) {
    // The screenshot is checked for the active row's colour in a band 268 px wide near the top
    // right, tolerance 16.
    Picture pic = screenshot(app, "device-menu");
    // The active row's blue under the pill-free top right, the banner at the bottom centre.
    EXPECT_TRUE(has_colour(pic, pic.width - 280, 50, pic.width - 12, 200, 0x23344f, 16)) << "no active row";
    // The banner's colour in a 200 px wide strip at the bottom centre, tolerance 4.
    EXPECT_TRUE(
        has_colour(pic, pic.width / 2 - 100, pic.height - 50, pic.width / 2 + 100, pic.height - 16, 0x1e293b, 4))
        << "no update banner";
    screenshot(app, "update-banner");
    return std::string("go");
  });
  run.on("notice-error", [&](webview::AppHandle& app, const json&) {
    screenshot(app, "notice-error");
    return std::string("go");
  });
  // Waits up to 120 s for the xdg-open script to write its file, then hands the link back to the
  // page as o.opened.
  run.on("opened", [&](webview::AppHandle&, const json&) {
    EXPECT_TRUE(wait_until(
        "a link handed to the opener", [&] { return !opener.opened().empty(); }, 120s));
    return opener.opened();
  });

  const json o = run.run(300s);
  ASSERT_TRUE(o.is_object());
  // The stored system-audio device wins over the loopback device found, and goes to the shell.
  EXPECT_EQ(o["system"], json({"Monitor of Mic feed", "Monitor of Mic feed"}));
  // The shell's own state got the same device.
  EXPECT_EQ(*run.h.state()->system_audio_device.lock(), std::optional<std::string>("Monitor of Mic feed"));
  // textContent joins the text nodes without spaces, so the expected text is the adjacent literals
  // concatenated.
  EXPECT_EQ(o["banner"], json({"Quillmar 9.9.9 verfügbar"
                               "Herunterladen"
                               "×",
                               "9.9.9"}));

  // The menu lists the audio layer's input devices in their order, the first one active.
  const auto names = input_device_names();
  // At least two devices, so choosing one can move the active mark.
  ASSERT_GE(names.size(), 2u);
  // The active first row is the default source, which records while nothing is chosen (the
  // server lists it after the monitors).
  EXPECT_EQ(names.front(), "Virtual Microphone");
  // Only index 0 is active, matching the default source that records while nothing is chosen.
  json expected = json::array();
  for (size_t i = 0; i < names.size(); ++i) expected.push_back({names[i], i == 0});
  EXPECT_EQ(o["heading"], "Eingabegerät");
  EXPECT_EQ(o["menu"], expected);
  // The markup description must appear verbatim as row text; the JSON-escaped form is searched for
  // inside the dumped menu.
  EXPECT_NE(o["menu"].dump().find(json(markup_device).dump()), std::string::npos) << o["menu"].dump();
  // No b, i or img elements were created in the menu.
  EXPECT_EQ(o["menuMarkup"], 0);
  EXPECT_EQ(o["closedByGear"], true);
  EXPECT_EQ(o["closedByRow"], true);
  EXPECT_EQ(o["chosenNotice"], true);
  EXPECT_EQ(o["micStored"], "Virtual Microphone");
  json chosen = json::array();
  // After the choice exactly the Virtual Microphone row is active.
  for (const auto& n : names) chosen.push_back({n, n == "Virtual Microphone"});
  EXPECT_EQ(o["menuAfterChoice"], chosen);
  EXPECT_EQ(o["closedByPage"], true);
  // The choice reached the shell's state as well as localStorage.
  EXPECT_EQ(*run.h.state()->input_device.lock(), std::optional<std::string>("Virtual Microphone"));

  // The error text repeats the missing name verbatim, markup included.
  EXPECT_EQ(o["startError"], "Aufnahme konnte nicht gestartet werden: Eingabegerät '" + missing + "' nicht gefunden.");
  EXPECT_EQ(o["recording"], false);
  // Exactly one notice starts with that text, and it has no child elements.
  EXPECT_EQ(o["noticeMarkup"], json::array({0}));
  EXPECT_EQ(o["xss"], true);

  // Clicking download handed html_url from the release answer to xdg-open.
  EXPECT_EQ(o["opened"], "https://example.com/quillmar/9.9.9");
  // The banner stays after download and goes only on close.
  EXPECT_EQ(o["bannerAfterDownload"], true);
  EXPECT_EQ(o["bannerAfterClose"], false);
}

TEST(OverlayLoad, HintWithoutLoopbackDeviceUntilConfirmed) {
  require_server();
  // Removed before the run starts, so the overlay finds no loopback device on its first load.
  WithoutLoopbackSink no_loopback;
  OverlayRun run;
  run.page("hint.html", R"JS(
const hint = () => $('__qm-bh-ok') && $('__qm-bh-ok').parentElement;
// When the hint came and went, taken as the document changes.
let hintAdded = null, hintRemoved = null;
const isHint = (n) => n.nodeType === 1 && !!n.querySelector('#__qm-bh-ok');
new MutationObserver((changes) => changes.forEach((c) => {
  c.addedNodes.forEach((n) => { if (isHint(n)) hintAdded = performance.now(); });
  c.removedNodes.forEach((n) => { if (isHint(n)) hintRemoved = performance.now(); });
})).observe(document.body, {childList: true});
(async () => {
  await overlayReady();
  const phase = sessionStorage.getItem('phase') || '1';
  const o = JSON.parse(sessionStorage.getItem('o') || '{}');
  const again = (next) => {
    sessionStorage.setItem('o', JSON.stringify(o));
    sessionStorage.setItem('phase', next);
    location.reload();
  };
  if (phase === '1') {
    await until(hint);
    const t0 = performance.now();
    o.text = hint().textContent;
    o.code = hint().querySelector('code').textContent;
    o.system = __quillmar.systemAudioDevice();
    await pictureStep('hint', hint);
    await until(() => hintRemoved !== null);
    o.lasted = hintRemoved - (hintAdded === null ? t0 : hintAdded);
    o.storedAfterTimeout = localStorage.getItem('quillmar_blackhole_hint_dismissed');
    again('2');
  } else if (phase === '2') {
    o.shownAgain = !!(await until(hint));
    $('__qm-bh-ok').click();
    o.goneAfterOk = !hint();
    o.stored = localStorage.getItem('quillmar_blackhole_hint_dismissed');
    // The next load restores this microphone in the same answer that decides on the hint.
    localStorage.setItem('quillmar_mic_device', 'Virtual Microphone');
    again('3');
  } else {
    await step('decided');
    o.shownAfterConfirm = !!hint();
    report({done: o});
  }
})();
)JS");
  // sessionStorage carries the phase and the results across the reloads; phase 3 sends the final
  // report.
  run.open_app_at("hint.html");
  // Checks the command colour in a 300 px wide strip above the bottom centre, tolerance 30.
  run.on("hint", [&](webview::AppHandle& app, const json&) {
    Picture pic = screenshot(app, "hint");
    EXPECT_TRUE(
        has_colour(pic, pic.width / 2 - 150, pic.height - 120, pic.width / 2 + 150, pic.height - 16, 0x60a5fa, 30))
        << "no command in blue";
    return std::string("go");
  });
  run.on("decided", [&](webview::AppHandle&, const json&) {
    // Phase 3 stored a microphone whose restoration comes in the same answer that decides on the
    // hint, so once the shell has an input device the hint decision has been made.
    EXPECT_TRUE(wait_until(
        "a chosen input device", [&] { return run.h.state()->input_device.lock()->has_value(); }, 120s));
    return std::string("go");
  });
  const json o = run.run(300s);
  ASSERT_TRUE(o.is_object());
  // textContent joins the hint's parts without spaces.
  EXPECT_EQ(o["text"],
            "🎧Systemsound nicht verfügbarFür Remote-Call-Aufnahmen empfehlen wir BlackHole (kostenlos):"
            "brew install blackhole-2chVerstanden");
  EXPECT_EQ(o["code"], "brew install blackhole-2ch");
  // Without a loopback device no system-audio device is set.
  EXPECT_EQ(o["system"], nullptr);
  // Not before its time; how late a loaded machine lets the timer run is no concern here.
  EXPECT_GE(o["lasted"].get<double>(), 19900);
  // Timing out stores no dismissal, which is why the hint returns in phase 2.
  EXPECT_EQ(o["storedAfterTimeout"], nullptr);
  EXPECT_EQ(o["shownAgain"], true);
  EXPECT_EQ(o["goneAfterOk"], true);
  // Only the confirm button stores "1", and that suppresses the hint on the next load.
  EXPECT_EQ(o["stored"], "1");
  EXPECT_EQ(o["shownAfterConfirm"], false);
}

TEST(OverlayLoad, PausedRecordingSurvivesAReloadAndTheShortcutStartsAndStops) {
  require_server();
  SwVersStandIn no_sw_vers("", true);
  TempDir tmp;
  // Points TMPDIR at a directory owned by the test for its lifetime.
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  OverlayRun run;
  const fs::path model = models_dir() / "ggml-tiny.bin";
  // A model file must exist at the runner's model path for transcription to run.
  write_test_model(model);
  run.h.state()->whisper_runner.lock()->set_model_path(model);
  const std::string first = "Die pausierte Aufnahme ist zu Ende.";
  const std::string second = "Die zweite Aufnahme kam über das Tastenkürzel.";
  // Answers transcriptions in order: the paused recording gives `first`, the shortcut recording
  // `second`.
  ScriptedTranscriber transcriber({first, second});

  run.page("rec.html", "const SECOND = " + js_string(second) + ";\n" + R"JS(
const states = [];
window.addEventListener('__quillmar-state', (e) => states.push(e.detail));
const field = frameworkTextarea({placeholder: 'Transkript'});
(async () => {
  await overlayReady();
  if (!sessionStorage.getItem('reloaded')) {
    await until(() => __quillmar.systemAudioDevice());  // a recording with system audio
    await __quillmar.startRecording();
    await __quillmar.pauseRecording();
    sessionStorage.setItem('reloaded', '1');
    location.reload();
    return;
  }
  const o = {};
  await until(pillVisible);
  // The badge comes with the system-audio device, which may be known only after the pill is drawn.
  await until(() => __quillmar.systemAudioDevice() && $('__quillmar-dual').style.display === 'inline');
  o.restored = {label: $('__quillmar-label').textContent, dot: $('__quillmar-dot').className,
                recording: __quillmar.isRecording(), paused: __quillmar.isPaused(), states: states.length,
                dual: $('__quillmar-dual').style.display};
  await pictureStep('restored', () => __quillmar.isPaused() && pillVisible());
  await step('key-stop');
  await until(() => !__quillmar.isRecording() && field.value);
  o.afterStop = [field.value, pillVisible()];
  await step('key-start');
  await until(() => __quillmar.isRecording());
  o.label = $('__quillmar-label').textContent;
  await step('key-stop-again');
  await until(() => !__quillmar.isRecording() && field.value === SECOND);
  o.states = states;
  report({done: o});
})();
)JS");
  run.open_app_at("rec.html");
  // The global shortcut toggles: it stops a running recording and starts one when none runs.
  auto press = [](webview::AppHandle&, const json&) {
    run_text("xdotool", {"key", "super+shift+r"});
    return std::string("go");
  };
  // Both colours are searched in a strip 308 px wide near the top right, where the pill sits.
  run.on("restored", [&](webview::AppHandle& app, const json&) {
    Picture pic = screenshot(app, "pill-paused-after-reload");
    EXPECT_TRUE(has_colour(pic, pic.width - 320, 12, pic.width - 12, 48, 0xf59e0b, 30)) << "no amber dot";
    EXPECT_TRUE(has_colour(pic, pic.width - 320, 12, pic.width - 12, 48, 0x1f3250, 12)) << "no dual badge";
    return std::string("go");
  });
  run.on("key-stop", press);
  run.on("key-start", press);
  // Before the last stop the microphone must deliver audio, so the second recording has input to
  // transcribe.
  run.on("key-stop-again", [&](webview::AppHandle& app, const json& data) {
    EXPECT_TRUE(mic_delivers(run.h));
    return press(app, data);
  });

  const json o = run.run(300s);
  ASSERT_TRUE(o.is_object());
  // Restored from the shell: paused, amber, and no page event for it.
  EXPECT_EQ(o["restored"], json({{"label", "Pausiert"},
                                 {"dot", "paused"},
                                 {"recording", true},
                                 {"paused", true},
                                 {"states", 0},
                                 {"dual", "inline"}}));
  // The shortcut stop delivered the first transcript into the field and hid the pill.
  EXPECT_EQ(o["afterStop"], json({first, false}));
  EXPECT_EQ(o["label"], "Aufnahme läuft…");
  // The page events carry an empty label.
  const json on = {{"recording", true}, {"paused", false}, {"label", ""}};
  const json off = {{"recording", false}, {"paused", false}, {"label", ""}};
  // Three events after the reload: stop, start, stop; the events of the first load went with the
  // reload.
  EXPECT_EQ(o["states"], json({off, on, off}));
  // Two transcriptions: the paused recording and the one started by the shortcut.
  EXPECT_EQ(transcriber.files().size(), 2u);
}

}  // namespace
}  // namespace quillmar::test
