// One recording after another by command, end to end: a page of the web application in window "app"
// chooses the devices, starts, pauses, resumes and stops on the harness's audio server while the
// test speaks into the virtual microphone, then transcribes the kept recording again. A scripted
// stand-in transcribes (the text decides whether it counts as sound) and measures each file it is
// given; the model's own text is not the point here, and its time under load is unbounded.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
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

// While a stop transcribes (a stand-in that holds the transcription until the test lets it go), the
// program stays live: a reload of the web app's page gets its recording state, already "not
// recording", the shortcut reaches that page as a request to start, and the window serves a
// repaint, all before the transcription ends.
TEST(RecordingRoad, TheWindowsStayLiveWhileAStopTranscribes) {
  require_server();
  SwVersStandIn no_sw_vers("", true);
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  ShellHarness h;
  auto& s = h.server();

  std::mutex gate_mutex;
  std::condition_variable gate;
  bool released = false;
  std::atomic<bool> transcribing{false}, ended{false};
  install_transcriber([&](const WhisperRunner&, const std::string&) -> Result<std::string> {
    transcribing = true;
    {
      std::unique_lock hold(gate_mutex);
      // Only a hang guard: the test lets it go as soon as it has seen what it waits for.
      gate.wait_for(hold, 60s, [&] { return released; });
    }
    ended = true;
    return std::string("Der Zeitplan steht.");
  });
  struct Uninstall {
    ~Uninstall() { install_transcriber({}); }
  } uninstall;

  // The page does what the overlay does at every load (it asks for the recording state), and the
  // first load records and stops.
  h.add_remote_page("live.html", R"JS(
window.__quillmarBridgeLoaded = true;
(async () => {
  const first = !sessionStorage.getItem('loaded');
  sessionStorage.setItem('loaded', '1');
  for (const name of ['shortcut-start-recording', 'shortcut-stop-recording']) {
    await host().event.listen(name, () => report({page: 'shortcut', name}));
  }
  const state = await call('get_recording_state');
  await report({page: first ? 'first' : 'reloaded', state});
  if (!first) return;
  await call('set_audio_input', {deviceName: 'Virtual Microphone'});
  await report({page: 'started', r: await call('start_recording')});
  for (;;) {
    const r = await fetch('/go.txt', {cache: 'no-store'}).catch(() => null);
    if (r && r.ok) break;
    await new Promise((d) => setTimeout(d, 100));
  }
  call('stop_recording');
})();
)JS");
  h.set_local_page("call('navigate_to_app', {url: " + js(s.https_url("live.html")) + "});");

  bool fed = false, reload_sent = false, pressed = false, snapshot_asked = false;
  std::atomic<bool> painted{false}, painted_while_transcribing{false};
  std::optional<bool> seen_while_transcribing;
  auto ran = h.run_until(
      "the end of the held transcription",
      [&](webview::AppHandle& app) {
        const auto reports = s.reports();
        if (!fed && report_of(reports, "started")) {
          fed = true;
          // The stop needs samples; the null sink's first data can take a while.
          EXPECT_TRUE(wait_until(
              "the first microphone samples",
              [&] {
                auto rec = h.state()->current_recorder.lock();
                return rec->has_value() && (*rec)->mic_buffer()->size() > 0;
              },
              10s));
          s.add_page("go.txt", "go");
        }
        auto window = app.get_window("app");
        if (!window) return false;
        if (transcribing && !reload_sent) {
          reload_sent = true;
          window->eval("location.reload()");
        }
        if (report_of(reports, "reloaded") && !pressed) {
          pressed = true;
          auto key = platform::process::run("xdotool", {"key", "super+shift+r"});
          EXPECT_TRUE(key.ok() && key.output->success());
        }
        if (report_of(reports, "reloaded") && !snapshot_asked) {
          snapshot_asked = true;
          window->snapshot([&](Result<std::vector<std::uint8_t>> png) {
            painted_while_transcribing = png.ok() && !ended;
            painted = true;
          });
        }
        if (!seen_while_transcribing && painted && report_of(reports, "shortcut")) {
          seen_while_transcribing = !ended;
          std::lock_guard hold(gate_mutex);
          released = true;
          gate.notify_all();
        }
        if (!ended) return false;
        (void)h.state()->is_recording.lock();  // until the stop has returned
        return true;
      },
      180s);
  {
    std::lock_guard hold(gate_mutex);
    released = true;
    gate.notify_all();
  }
  ASSERT_TRUE(ran.ok()) << ran.error();
  const auto reports = s.reports();
  ASSERT_TRUE(report_of(reports, "started")) << json(reports).dump();
  EXPECT_EQ((*report_of(reports, "started"))["r"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ((*report_of(reports, "first"))["state"]["value"], json({{"paused", false}, {"recording", false}}));
  ASSERT_TRUE(transcribing) << json(reports).dump();
  ASSERT_TRUE(seen_while_transcribing.has_value()) << json(reports).dump();
  EXPECT_TRUE(*seen_while_transcribing) << "the reload and the shortcut were answered only after the transcription";
  EXPECT_TRUE(painted_while_transcribing) << "no repaint while the transcription ran";
  const auto reloaded = report_of(reports, "reloaded");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)["state"]["value"], json({{"paused", false}, {"recording", false}}));
  EXPECT_EQ((*report_of(reports, "shortcut"))["name"], "shortcut-start-recording");
}

}  // namespace
}  // namespace quillmar::test
