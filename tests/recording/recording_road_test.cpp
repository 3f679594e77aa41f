// One recording after another by command, end to end: a page of the web application in window "app"
// chooses the devices, starts, pauses, resumes and stops on the harness's audio server while the
// test speaks into the virtual microphone, then transcribes the kept recording again. A scripted
// stand-in transcribes (the text decides whether it counts as sound) and measures each file it is
// given; the model's own text is not the point here, and its time under load is unbounded.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/process/process.hpp"
#include "recording_support.hpp"
#include "recordings/recordings.hpp"
#include "shell/shell_harness.hpp"
#include "whisper/model_store.hpp"

namespace quillmar::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string js(const json& value) { return value.dump(); }

std::optional<json> report_of(const std::vector<json>& reports, const std::string& page, int n = 0) {
  for (const auto& r : reports) {
    if (r.is_object() && r.value("page", "") == page && r.value("n", 0) == n) return r;
  }
  return std::nullopt;
}

double rms(const fs::path& wav) {
  const auto samples = read_wav(wav);
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(sum / samples.size());
}

TEST(RecordingRoad, StartPauseResumeStopAndRetranscribeFromTheWebApp) {
  require_server();
  SwVersStandIn no_sw_vers("", true);
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  ShellHarness h;  // HOME is its own temporary directory from here on
  auto& s = h.server();

  const fs::path model = models_dir() / "ggml-tiny.bin";
  write_test_model(model);
  h.state()->whisper_runner.lock()->set_model_path(model);
  TempDir fixtures;
  const auto speech = make_speech(fixtures.path(), "Guten Morgen. Wir besprechen heute den Zeitplan für das Projekt.");

  // Paths that must be refused: a link out of the recordings directory, a way out through "..",
  // and a directory whose name only begins like it.
  const fs::path rec_dir = recordings_dir();
  fs::create_directories(rec_dir);
  fs::create_directories(data_dir() / "recordings_evil");
  const fs::path outside = data_dir() / "outside.wav";
  fs::copy_file(speech.file, outside);
  fs::copy_file(speech.file, data_dir() / "recordings_evil" / "x.wav");
  fs::create_symlink(outside, rec_dir / "link.wav");
  const std::vector<std::string> refused = {(rec_dir / "link.wav").string(), (rec_dir / ".." / "outside.wav").string(),
                                            rec_dir.string() + "_evil/x.wav", outside.string()};

  const std::string sound1 = "Guten Morgen, wir besprechen heute den Zeitplan.";
  const std::string sound2 = "Der Zeitplan für das Projekt steht fest.";
  ScriptedTranscriber transcriber({sound1, std::string("[Musik]"), std::string("(Applaus) [Musik]"), sound2});
  std::mutex levels_mutex;
  std::vector<double> levels;
  transcriber.during = [&](const std::string& wav) {
    std::lock_guard hold(levels_mutex);
    levels.push_back(rms(wav));
  };

  h.add_remote_page("road.html", "const REFUSED = " + js(refused) + ";\n" + R"JS(
const events = [];
const sleep = (ms) => new Promise((d) => setTimeout(d, ms));
async function waitGo(n) {
  for (;;) {
    const r = await fetch('/go-' + n + '.txt', {cache: 'no-store'}).catch(() => null);
    if (r && r.ok) return;
    await sleep(100);
  }
}
(async () => {
  for (const name of ['transcribe-status', 'transcript-saved']) {
    await host().event.listen(name, (e) => events.push([name, e.payload]));
  }
  const o = {};
  o.setMic = await call('set_audio_input', {deviceName: 'Virtual Microphone'});
  o.setSystem = await call('set_system_audio_device', {deviceName: 'Monitor of BlackHole 2ch'});
  o.start1 = await call('start_recording');
  o.startAgain = await call('start_recording');
  await report({page: 'started', n: 1});
  await waitGo(1);
  o.pause = await call('pause_recording');
  o.pauseAgain = await call('pause_recording');
  o.statePaused = await call('get_recording_state');
  o.resume = await call('resume_recording');
  o.resumeAgain = await call('resume_recording');
  await sleep(300);
  o.stop1 = await call('stop_recording');
  o.stop1Text = JSON.stringify(o.stop1.value);
  o.stopAgain = await call('stop_recording');
  o.stateIdle = await call('get_recording_state');
  o.setSystemNone = await call('set_system_audio_device', {deviceName: null});
  o.start2 = await call('start_recording');
  await report({page: 'started', n: 2});
  await waitGo(2);
  o.stop2 = await call('stop_recording');
  const kept = o.stop2.ok ? o.stop2.value.wav_path : '';
  o.retranscribe1 = await call('retranscribe_recording', {wavPath: kept});
  o.retranscribe1Text = JSON.stringify(o.retranscribe1.value);
  o.noPath = await call('retranscribe_recording', {});
  o.refused = [];
  for (const p of REFUSED) o.refused.push(await call('retranscribe_recording', {wavPath: p}));
  o.retranscribe2 = await call('retranscribe_recording', {wavPath: kept});
  await sleep(500);
  await report({page: 'road', o, events});
})();
)JS");
  h.set_local_page("call('navigate_to_app', {url: " + js(s.https_url("road.html")) + "});");

  std::set<int> spoken;
  auto ran = h.run_until(
      "the report of page \"road\"",
      [&](webview::AppHandle&) {
        const auto reports = s.reports();
        for (int n : {1, 2}) {
          if (spoken.count(n) || !report_of(reports, "started", n)) continue;
          spoken.insert(n);
          // The null sink's first data can take a while: speak only once the microphone delivers.
          EXPECT_TRUE(wait_until(
              "the first microphone samples",
              [&] {
                auto rec = h.state()->current_recorder.lock();
                return rec->has_value() && (*rec)->mic_buffer()->size() > 0;
              },
              60s));
          play_all({{"mic_feed", speech.file}});
          s.add_page("go-" + std::to_string(n) + ".txt", "go");
        }
        return report_of(reports, "road").has_value();
      },
      180s);
  ASSERT_TRUE(ran.ok()) << ran.error();
  const auto road = report_of(s.reports(), "road");
  ASSERT_TRUE(road) << json(s.reports()).dump();
  const json& o = (*road)["o"];
  const json null_ok = {{"ok", true}, {"value", nullptr}};
  for (const char* key : {"setMic", "setSystem", "start1", "pause", "resume", "setSystemNone", "start2"})
    EXPECT_EQ(o[key], null_ok) << key << ": " << o[key].dump();
  EXPECT_EQ(o["startAgain"]["error"], "Aufnahme läuft bereits.");
  EXPECT_EQ(o["pauseAgain"]["error"], "Aufnahme ist bereits pausiert.");
  EXPECT_EQ(o["resumeAgain"]["error"], "Aufnahme ist nicht pausiert.");
  EXPECT_EQ(o["stopAgain"]["error"], "Keine laufende Aufnahme.");
  EXPECT_EQ(o["statePaused"]["value"], json({{"paused", true}, {"recording", true}}));
  EXPECT_EQ(o["stateIdle"]["value"], json({{"paused", false}, {"recording", false}}));

  // Sound text: the copy's path, already removed; microphone and loopback.
  ASSERT_EQ(o["stop1"]["ok"], true) << o["stop1"].dump();
  const fs::path wav1 = o["stop1"]["value"]["wav_path"].get<std::string>();
  EXPECT_EQ(o["stop1Text"],
            js({{"dual_stream", true}, {"hallucination", false}, {"text", sound1}, {"wav_path", wav1.string()}}));
  EXPECT_EQ(wav1.parent_path(), rec_dir);
  EXPECT_FALSE(fs::exists(wav1));

  // Hallucinated text: the copy stays; microphone only this time.
  ASSERT_EQ(o["stop2"]["ok"], true) << o["stop2"].dump();
  const fs::path wav2 = o["stop2"]["value"]["wav_path"].get<std::string>();
  EXPECT_EQ(o["stop2"]["value"],
            json({{"dual_stream", false}, {"hallucination", true}, {"text", "[Musik]"}, {"wav_path", wav2.string()}}));
  EXPECT_EQ(wav2.parent_path(), rec_dir);

  // Hallucinated again, then sound: the kept copy goes only with the sound text.
  EXPECT_EQ(o["retranscribe1Text"],
            js({{"hallucination", true}, {"text", "(Applaus) [Musik]"}, {"wav_path", wav2.string()}}));
  EXPECT_EQ(o["retranscribe2"]["value"],
            json({{"hallucination", false}, {"text", sound2}, {"wav_path", wav2.string()}}));
  EXPECT_FALSE(fs::exists(wav2));
  EXPECT_EQ(o["noPath"]["ok"], false);
  EXPECT_TRUE(o["noPath"]["error"].get<std::string>().starts_with(
      webview::invalid_args_error("retranscribe_recording", "wavPath", "")))
      << o["noPath"].dump();
  ASSERT_EQ(o["refused"].size(), refused.size());
  for (size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ(o["refused"][i], json({{"ok", false}, {"error", "Aufnahme nicht mehr gefunden: " + refused[i]}}))
        << refused[i];
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(data_dir() / "recordings_evil" / "x.wav"));

  // What is left: no temporary WAV, the link alone in the recordings, one transcript per sound text.
  EXPECT_TRUE(names_in(tmp.path(), ".wav").empty()) << testing::PrintToString(names_in(tmp.path()));
  EXPECT_EQ(names_in(rec_dir), std::vector<std::string>{"link.wav"});
  const auto transcripts = names_in(transcripts_dir());
  ASSERT_EQ(transcripts.size(), 2u) << testing::PrintToString(transcripts);
  const std::string t1 = transcripts[0].ends_with("_" + wav1.stem().string() + ".txt") ? transcripts[0]
                                                                                       : transcripts[1];
  const std::string t2 = t1 == transcripts[0] ? transcripts[1] : transcripts[0];
  EXPECT_TRUE(t1.ends_with("_" + wav1.stem().string() + ".txt")) << t1;
  EXPECT_TRUE(t2.ends_with("_" + wav2.stem().string() + ".txt")) << t2;
  EXPECT_EQ(read_text(transcripts_dir() / t1), sound1);
  EXPECT_EQ(read_text(transcripts_dir() / t2), sound2);

  EXPECT_EQ((*road)["events"], json::parse(R"([
    ["transcribe-status", "Transkribiere…"], ["transcript-saved", )" +
                                           js((transcripts_dir() / t1).string()) + R"(],
    ["transcribe-status", "Transkribiere…"],
    ["transcribe-status", "Transkribiere erneut…"],
    ["transcribe-status", "Transkribiere erneut…"], ["transcript-saved", )" +
                                           js((transcripts_dir() / t2).string()) + R"(]
  ])"))
      << (*road)["events"].dump();

  // The transcription got both temporary WAVs (speech in them) and the kept copy twice.
  const auto files = transcriber.files();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(fs::path(files[0]).parent_path(), tmp.path());
  EXPECT_EQ(fs::path(files[1]).parent_path(), tmp.path());
  // The kept copy is read through the descriptor opened when its path was checked.
  EXPECT_TRUE(files[2].starts_with("/proc/self/fd/")) << files[2];
  EXPECT_TRUE(files[3].starts_with("/proc/self/fd/")) << files[3];
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_GT(levels[0], 0.02);
  EXPECT_GT(levels[1], 0.02);
  // The kept copy is the second recording, readable through its descriptor.
  EXPECT_NEAR(levels[2], levels[1], 1e-4);
  EXPECT_NEAR(levels[3], levels[1], 1e-4);

  const auto log = h.log();
  EXPECT_NE(log.find("System-Audio-Gerät: Some(\"Monitor of BlackHole 2ch\")"), std::string::npos) << log;
  EXPECT_NE(log.find("System-Audio-Gerät: None"), std::string::npos) << log;
}

// Page helpers of the live test: a command call bounded by a hang guard, and waits that end.
const char* kBoundedCalls = R"JS(
const sleep = (ms) => new Promise((d) => setTimeout(d, ms));
async function until(f, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = f();
    if (v || Date.now() > end) return v;
    await sleep(50);
  }
}
// The answer, or after `ms` a failure that says none came.
async function bounded(name, args, ms) {
  const begun = Date.now();
  const r = await Promise.race([call(name, args), sleep(ms).then(() => ({ok: false, error: 'no answer within ' + ms + ' ms'}))]);
  return Object.assign({ms: Date.now() - begun}, r);
}
async function waitGo(name) {
  for (;;) {
    const r = await fetch('/go-' + name + '.txt', {cache: 'no-store'}).catch(() => null);
    if (r && r.ok) return;
    await sleep(100);
  }
}
)JS";

// While a stop transcribes (a stand-in that holds the transcription until the test lets it go), the
// program stays live through the real overlay: a reload of the web app's page reads "not
// recording", 20 presses of the shortcut each make the overlay ask for a start, which is refused at
// once and shown as a failed start; commands that wait for the transcription (the model status)
// wait, and meanwhile an asynchronous command of each window answers. After the release no
// recording has started from the presses.
TEST(RecordingRoad, TheWindowsStayLiveWhileAStopTranscribes) {
  require_server();
  SwVersStandIn no_sw_vers("", true);
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  ShellHarness h;
  auto& s = h.server();
  constexpr int kPresses = 20;
  constexpr int kWaits = 8;

  std::mutex gate_mutex;
  std::condition_variable gate;
  bool released = false;
  std::atomic<bool> transcribing{false}, ended{false};
  install_transcriber([&](const WhisperRunner&, const std::string&) -> Result<std::string> {
    transcribing = true;
    {
      std::unique_lock hold(gate_mutex);
      // Only a hang guard: the test lets it go as soon as it has seen what it waits for.
      gate.wait_for(hold, 120s, [&] { return released; });
    }
    ended = true;
    return std::string("Der Zeitplan steht.");
  });
  auto release = [&] {
    std::lock_guard hold(gate_mutex);
    released = true;
    gate.notify_all();
  };
  struct Uninstall {
    ~Uninstall() { install_transcriber({}); }
  } uninstall;

  // The first load records and stops through the overlay; the reloaded page watches the overlay's
  // notices and asks its commands once the test has pressed the shortcut.
  h.add_remote_page("live.html", std::string(kBoundedCalls) + "const PRESSES = " + std::to_string(kPresses) +
                                     ", WAITS = " + std::to_string(kWaits) + ";\n" + R"JS(
const notices = [];
new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => {
  if (n.tagName === 'DIV' && !n.id && n.textContent) notices.push(n.textContent);
}))).observe(document.body, {childList: true});
(async () => {
  if (!await until(() => window.__quillmar, 60000)) return report({page: 'no overlay'});
  const first = !sessionStorage.getItem('loaded');
  sessionStorage.setItem('loaded', '1');
  // Answered after the overlay's own state query, which was sent first.
  await call('get_recording_state');
  if (first) {
    await call('set_audio_input', {deviceName: 'Virtual Microphone'});
    await __quillmar.startRecording();
    await report({page: 'started', recording: __quillmar.isRecording()});
    await waitGo('stop');
    __quillmar.stopRecording();
    return;
  }
  await report({page: 'reloaded', recording: __quillmar.isRecording()});
  await waitGo('pressed');
  const starts = () => notices.filter((t) => t.startsWith('Aufnahme konnte nicht gestartet werden'));
  await until(() => starts().length >= PRESSES, 5000);
  const o = {starts: starts(), recording: __quillmar.isRecording()};
  await report({page: 'refused'});
  let waited = 0;
  const waits = [];
  for (let i = 0; i < WAITS; ++i) waits.push(call('whisper_model_status').then((r) => (++waited, r)));
  o.setInput = await bounded('set_audio_input', {deviceName: 'Virtual Microphone'}, 5000);
  o.waitedBeforeRelease = waited;
  await report({page: 'answered', o});
  o.waits = await Promise.all(waits);
  await report({page: 'done', o});
})();
)JS");
  h.add_remote_page("main-answer.html", "");
  h.set_local_page(std::string(kBoundedCalls) + "const WAITS = " + std::to_string(kWaits) + ";\n" + R"JS(
window.askFromMain = async (url) => {
  let waited = 0;
  for (let i = 0; i < WAITS; ++i) call('whisper_model_status').then(() => ++waited);
  const r = await bounded('set_audio_input', {deviceName: 'Virtual Microphone'}, 5000);
  carry(url, {page: 'main', r, waitedBeforeRelease: waited});
};
call('navigate_to_app', {url: )JS" +
                   js(s.https_url("live.html")) + "});");

  // Each step waits for its condition with a hang guard; one that runs out ends the run and is named.
  std::string waiting_for = "the first page's recording";
  auto deadline = std::chrono::steady_clock::now() + 120s;
  auto next = [&](std::string what, std::chrono::seconds limit) {
    waiting_for = std::move(what);
    deadline = std::chrono::steady_clock::now() + limit;
  };
  std::optional<std::string> ran_out;
  bool finished = false;
  auto ran = h.run_until(
      "the end of the held transcription",
      [&](webview::AppHandle& app) {
        const auto reports = s.reports();
        auto window = app.get_window("app");
        if (waiting_for == "the first page's recording" && report_of(reports, "started")) {
          // The stop needs samples; the null sink's first data can take a while.
          EXPECT_TRUE(wait_until(
              "the first microphone samples",
              [&] {
                auto rec = h.state()->current_recorder.lock();
                return rec->has_value() && (*rec)->mic_buffer()->size() > 0;
              },
              10s));
          s.add_page("go-stop.txt", "go");
          next("the stop's transcription", 60s);
        } else if (waiting_for == "the stop's transcription" && transcribing && window) {
          window->eval("location.reload()");
          next("the reloaded page's state", 60s);
        } else if (waiting_for == "the reloaded page's state" && report_of(reports, "reloaded")) {
          for (int i = 0; i < kPresses; ++i) {
            auto key = platform::process::run("xdotool", {"key", "super+shift+r"});
            EXPECT_TRUE(key.ok() && key.output->success()) << "press " << i;
          }
          s.add_page("go-pressed.txt", "go");
          if (auto main = app.get_window("main"))
            main->eval("askFromMain(" + js(s.https_url("main-answer.html")) + ")");
          next("the refusals of the presses", 60s);
        } else if (waiting_for == "the refusals of the presses" && report_of(reports, "refused") && window) {
          // Look at it: the refused starts show as notices over the web app.
          auto png = std::make_shared<std::promise<Result<std::vector<std::uint8_t>>>>();
          auto shot = png->get_future();
          window->snapshot([png](Result<std::vector<std::uint8_t>> r) { png->set_value(std::move(r)); });
          if (shot.wait_for(60s) == std::future_status::ready) {
            auto bytes = shot.get();
            EXPECT_TRUE(bytes.ok() && !bytes.value().empty());
            if (bytes.ok()) {
              const fs::path dir = fs::path(QUILLMAR_BINARY_DIR) / "screenshots" / "recording";
              fs::create_directories(dir);
              std::ofstream(dir / "start-refused-while-transcribing.png", std::ios::binary)
                  .write(reinterpret_cast<const char*>(bytes.value().data()),
                         static_cast<std::streamsize>(bytes.value().size()));
            }
          } else {
            ADD_FAILURE() << "no screenshot while the transcription was held";
          }
          next("the answers in both windows", 60s);
        } else if (waiting_for == "the answers in both windows" && report_of(reports, "answered") &&
                   report_of(reports, "main")) {
          EXPECT_FALSE(ended) << "the transcription ended before the answers came";
          release();
          next("the stop's transcript and the waiting commands' answers", 60s);
        } else if (waiting_for == "the stop's transcript and the waiting commands' answers" &&
                   report_of(reports, "done") && names_in(transcripts_dir()).size() == 1 &&
                   names_in(recordings_dir()).empty()) {
          finished = true;
          return true;
        }
        if (report_of(reports, "no overlay") || std::chrono::steady_clock::now() > deadline) {
          ran_out = waiting_for;
          release();  // the stop must end before the application can
          return true;
        }
        return false;
      },
      300s);
  release();
  ASSERT_TRUE(ran.ok()) << ran.error();
  const auto reports = s.reports();
  ASSERT_FALSE(ran_out) << "ran out of time waiting for " << *ran_out << "; reports: " << json(reports).dump();
  ASSERT_TRUE(finished) << json(reports).dump();

  EXPECT_EQ((*report_of(reports, "started"))["recording"], true);
  EXPECT_EQ((*report_of(reports, "reloaded"))["recording"], false);
  const json o = (*report_of(reports, "done"))["o"];
  // Every press was answered at once, as a start that could not begin.
  EXPECT_EQ(o["starts"],
            json(std::vector<std::string>(
                kPresses, "Aufnahme konnte nicht gestartet werden: Die letzte Aufnahme wird noch transkribiert.")))
      << o["starts"].dump();
  EXPECT_EQ(o["recording"], false);
  // Both windows' commands answered while the transcription was held; the model status waited for it.
  EXPECT_EQ(o["setInput"]["ok"], true) << o["setInput"].dump();
  const json from_main = *report_of(reports, "main");
  EXPECT_EQ(from_main["r"]["ok"], true) << from_main.dump();
  EXPECT_EQ(o["waitedBeforeRelease"], 0);
  EXPECT_EQ(from_main["waitedBeforeRelease"], 0);
  ASSERT_EQ(o["waits"].size(), std::size_t(kWaits));
  for (const auto& w : o["waits"]) EXPECT_EQ(w["ok"], true) << w.dump();

  // No recording came of the presses: none runs, and the stop's own copy went with its sound text.
  EXPECT_FALSE(h.state()->is_recording.peek());
  EXPECT_FALSE(h.state()->current_recorder.lock()->has_value());
  EXPECT_TRUE(names_in(recordings_dir()).empty()) << testing::PrintToString(names_in(recordings_dir()));
  EXPECT_TRUE(names_in(tmp.path(), ".wav").empty()) << testing::PrintToString(names_in(tmp.path()));
}

}  // namespace
}  // namespace quillmar::test
