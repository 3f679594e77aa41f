// The recording, stop and transcription command bodies on the harness's audio server: the state
// table with its messages, the files and events of every outcome, the retranscription's path check
// and the waits that the shared locks promise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "common/home_dir.hpp"
#include "common/recording_sink.hpp"
#include "recording_support.hpp"
#include "recordings/recordings.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/model_commands.hpp"
#include "shell/recording_commands.hpp"
#include "shell/stop_commands.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Events = std::vector<test::RecordingSink::Event>;

const std::string kLoopback = "Monitor of BlackHole 2ch";
const std::string kSound = "Guten Morgen zusammen, heute besprechen wir den Plan für das nächste Quartal.";

class RecordingCommands : public ::testing::Test {
 protected:
  void SetUp() override { test::require_server(); }

  test::SwVersStandIn no_sw_vers{"", true};
  test::TempDir tmp;
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>(WhisperRunner(), test::switchable_transcriber());
  test::RecordingSink sink;
  webview::AppHandle app{nullptr};
  webview::Invocation call{nullptr};
  CommandArgs args;
  CommandContext ctx{app, state, call, args};

  Result<json> start() { return start_recording(ctx); }
  Result<json> pause() { return pause_recording(ctx); }
  Result<json> resume() { return resume_recording(ctx); }
  Result<RecordingResult> stop() { return stop_and_transcribe(*state, sink); }

  json flags() {
    auto r = get_recording_state(ctx);
    EXPECT_TRUE(r.ok());
    return r.value();
  }
  bool has_recorder() { return state->current_recorder.lock()->has_value(); }
  // What the recordings left in the temporary directory.
  std::vector<std::string> temp_wavs() { return test::names_in(tmp.path()); }
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

std::string message(const Result<json>& r) { return r.ok() ? "ok " + r.value().dump() : r.error(); }
template <typename T>
std::string message(const Result<T>& r) {
  return r.ok() ? "ok" : r.error();
}

TEST_F(RecordingCommands, StateTableAndMessages) {
  const json idle = {{"paused", false}, {"recording", false}};
  const json running = {{"paused", false}, {"recording", true}};
  const json paused = {{"paused", true}, {"recording", true}};

  EXPECT_EQ(message(pause()), "Keine laufende Aufnahme.");
  // The recording flag is checked before the pause flag.
  *state->is_paused.lock() = true;
  EXPECT_EQ(message(resume()), "Keine laufende Aufnahme.");
  *state->is_paused.lock() = false;
  EXPECT_EQ(message(stop()), "Keine laufende Aufnahme.");
  EXPECT_TRUE(sink.events().empty());

  // A recorder that cannot be built leaves everything as it was.
  *state->input_device.lock() = "Kein solches Mikrofon";
  EXPECT_EQ(message(start()), "Eingabegerät 'Kein solches Mikrofon' nicht gefunden.");
  EXPECT_EQ(flags(), idle);
  EXPECT_FALSE(has_recorder());
  *state->input_device.lock() = std::nullopt;

  struct Step {
    const char* what;
    std::function<Result<json>()> run;
    std::string answer;
    json after;
  };
  const std::vector<Step> steps = {
      {"start", [&] { return start(); }, "ok null", running},
      {"start again", [&] { return start(); }, "Aufnahme läuft bereits.", running},
      {"resume unpaused", [&] { return resume(); }, "Aufnahme ist nicht pausiert.", running},
      {"pause", [&] { return pause(); }, "ok null", paused},
      {"pause again", [&] { return pause(); }, "Aufnahme ist bereits pausiert.", paused},
      {"start while paused", [&] { return start(); }, "Aufnahme läuft bereits.", paused},
      {"resume", [&] { return resume(); }, "ok null", running},
      {"resume again", [&] { return resume(); }, "Aufnahme ist nicht pausiert.", running},
      {"pause before stop", [&] { return pause(); }, "ok null", paused},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(message(step.run()), step.answer) << step.what;
    EXPECT_EQ(flags(), step.after) << step.what;
    EXPECT_TRUE(has_recorder()) << step.what;
  }

  // Stopping a paused recording ends it like a running one; the next starts unpaused.
  test::ScriptedTranscriber transcriber({std::string("[Musik]")});
  auto stopped = stop();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(flags(), idle);
  EXPECT_FALSE(has_recorder());
  EXPECT_EQ(message(start()), "ok null");
  EXPECT_EQ(flags(), running);

  // The flag without a recorder: refused, and nothing changes.
  (void)state->current_recorder.lock()->reset();
  *state->is_paused.lock() = true;
  EXPECT_EQ(message(stop()), "Recorder nicht initialisiert.");
  EXPECT_EQ(flags(), paused);
}

// One stop per outcome: which files stay, which events go out, what the result says.
struct StopCase {
  const char* name;
  Result<std::string> text;
  bool system_audio;
  bool copy_fails;
  bool transcripts_fail;
  // Expected:
  bool hallucination;
  bool temp_stays;
  bool copy_stays;
  bool transcript;
};

const StopCase kStopCases[] = {
    {"SoundWithSystemAudio", kSound, true, false, false, false, false, false, true},
    {"SoundMicrophoneOnly", kSound, false, false, false, false, false, false, true},
    {"Bracketed", std::string("[Musik] (Applaus)"), false, false, false, true, false, true, false},
    {"Empty", std::string(""), true, false, false, true, false, true, false},
    {"TranscriptionFailed", Error{"Kein Whisper-Modell geladen. Bitte erst herunterladen."}, false, false, false, false,
     false, true, false},
    {"TranscriptsUnwritable", kSound, false, false, true, false, false, false, false},
    // Without a copy the temporary WAV is the recording: kept unless the text is sound.
    {"CopyFailedSound", kSound, false, true, false, false, false, false, true},
    {"CopyFailedHallucinated", std::string("[Musik]"), false, true, false, true, true, false, false},
    {"CopyFailedTranscriptionFailed", Error{"Whisper-Fehler"}, false, true, false, false, true, false, false},
};

class StopOutcomes : public RecordingCommands, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopOutcomes, FilesEventsAndResult) {
  const StopCase& c = GetParam();
  if (c.system_audio) *state->system_audio_device.lock() = kLoopback;
  // A plain file where a directory belongs makes its writes fail.
  if (c.copy_fails)
    test::run_ok("sh", {"-c", "mkdir -p \"$1\" && touch \"$2\"", "sh", data_dir().string(), recordings_dir().string()});
  if (c.transcripts_fail)
    test::run_ok("sh",
                 {"-c", "mkdir -p \"$1\" && touch \"$2\"", "sh", data_dir().string(), transcripts_dir().string()});

  ASSERT_EQ(message(start()), "ok null");
  test::ScriptedTranscriber transcriber({c.text});
  auto r = stop();

  EXPECT_EQ(flags(), json({{"paused", false}, {"recording", false}}));
  EXPECT_FALSE(has_recorder());
  const auto temps = temp_wavs();
  ASSERT_EQ(transcriber.files().size(), 1u);
  // The temporary WAV is transcribed, not the copy.
  EXPECT_EQ(fs::path(transcriber.files()[0]).parent_path(), tmp.path());
  EXPECT_EQ(temps.size(), c.temp_stays ? 1u : 0u) << testing::PrintToString(temps);
  const auto copies = c.copy_fails ? std::vector<std::string>{} : test::names_in(recordings_dir());
  EXPECT_EQ(copies.size(), c.copy_stays ? 1u : 0u) << testing::PrintToString(copies);
  const auto transcripts = c.transcripts_fail ? std::vector<std::string>{} : test::names_in(transcripts_dir());
  EXPECT_EQ(transcripts.size(), c.transcript ? 1u : 0u);
  // The folders the program made hold meetings: the user's alone.
  if (!c.copy_fails && !c.transcripts_fail) {
    EXPECT_EQ(mode_of(data_dir()), 0700);
  }
  if (!c.copy_fails) {
    EXPECT_EQ(mode_of(recordings_dir()), 0700);
  }
  if (c.transcript) {
    EXPECT_EQ(mode_of(transcripts_dir()), 0700);
  }

  const Events events = sink.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], test::RecordingSink::Event("transcribe-status", "Transkribiere…"));
  if (!c.text.ok()) {
    EXPECT_EQ(message(r), c.text.error());
    EXPECT_EQ(events.size(), 1u);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error();
  const json out = to_json(r.value());
  EXPECT_EQ(out.dump(), json({{"dual_stream", c.system_audio},
                              {"hallucination", c.hallucination},
                              {"text", c.text.value()},
                              {"wav_path", r.value().wav_path}})
                            .dump());
  const fs::path wav(r.value().wav_path);
  EXPECT_EQ(wav.parent_path(), c.copy_fails ? tmp.path() : recordings_dir());
  EXPECT_EQ(fs::exists(wav), c.hallucination);
  if (c.transcript) {
    ASSERT_EQ(events.size(), 2u);
    const fs::path saved = transcripts_dir() / transcripts[0];
    EXPECT_EQ(events[1], test::RecordingSink::Event("transcript-saved", saved.string()));
    EXPECT_TRUE(transcripts[0].ends_with("_" + wav.stem().string() + ".txt")) << transcripts[0];
    EXPECT_EQ(test::read_text(saved), c.text.value());
  } else {
    EXPECT_EQ(events.size(), 1u);
  }
  if (c.copy_fails && c.hallucination) {
    // Outside the recordings directory, so not retranscribable; but nothing was lost.
    EXPECT_EQ(message(retranscribe(*state, sink, r.value().wav_path)),
              "Aufnahme nicht mehr gefunden: " + r.value().wav_path);
  }
  // The state is Idle again whatever happened to the files.
  EXPECT_EQ(message(start()), "ok null");
}

INSTANTIATE_TEST_SUITE_P(RecordingCommands, StopOutcomes, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With no model at all the runner's own message comes back; the copy stays, the temporary WAV goes.
TEST_F(RecordingCommands, StopWithoutModelKeepsTheCopy) {
  ASSERT_EQ(message(start()), "ok null");
  auto r = stop();
  EXPECT_EQ(message(r), "Kein Whisper-Modell geladen. Bitte erst herunterladen.");
  EXPECT_EQ(sink.events(), Events({{"transcribe-status", "Transkribiere…"}}));
  EXPECT_EQ(temp_wavs(), std::vector<std::string>{});
  EXPECT_EQ(test::names_in(recordings_dir()).size(), 1u);
  EXPECT_EQ(flags(), json({{"paused", false}, {"recording", false}}));
}

// A temporary folder open to every user, as /tmp is: sticky and world-writable.
class SharedTempDir {
 public:
  SharedTempDir() {
    // Beside the test roots and named like them, so that a crashed run's folder is cleaned up by
    // the next (the fixture's TMPDIR is a private folder by then).
    const fs::path system_temp = test::process_temp_root().parent_path();
    std::string pattern = (system_temp / ("quillmar-test-p" + std::to_string(::getpid()) + "-shared-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::permissions(path_, fs::perms::all | fs::perms::sticky_bit);
  }
  ~SharedTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs the shell script as a second user (nobody); true when it succeeded.
bool as_nobody(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test::proc::run("/usr/bin/setpriv", argv);
  return r.ok() && r.output->success();
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Entries of the folder that are not the second user's.
std::vector<std::string> ours_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : test::names_in(dir))
    if (stat_of(dir / name).st_uid == ::getuid()) out.push_back(name);
  return out;
}

struct PlantCase {
  const char* name;
  bool link;        // a symbolic link to a file of the user's own, else a file open to all (0666)
  bool copy_fails;  // the recordings folder cannot be made
};

class PlantedTemporaryFiles : public RecordingCommands, public ::testing::WithParamInterface<PlantCase> {
 protected:
  SharedTempDir shared;
  test::ScopedEnv shared_env{"TMPDIR", shared.path().string()};
};

// Another user of a shared temporary folder plants a file or a link under the name the recording
// will be written to. The recording neither reaches it nor fails; while it is transcribed nobody
// else can read it; after a failed transcription only the recording's one file is left.
TEST_P(PlantedTemporaryFiles, ReachNothingAndLeaveNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const PlantCase& c = GetParam();
  const fs::path mine = home.path() / "notes.txt";
  std::ofstream(mine) << "meine Notizen";
  ASSERT_TRUE(as_nobody(": > \"$1\"", {(shared.path() / "control").string()})) << "the second user cannot plant";
  if (c.copy_fails)
    test::run_ok("sh", {"-c", "mkdir -p \"$1\" && touch \"$2\"", "sh", data_dir().string(), recordings_dir().string()});

  ASSERT_EQ(message(start()), "ok null");
  fs::path temp;
  {
    auto rec = state->current_recorder.lock();
    ASSERT_TRUE(rec->has_value());
    temp = (*rec)->temp_wav_path();
  }
  const std::string plant = c.link ? "ln -s \"$2\" \"$1\"" : "umask 0; : > \"$1\"";
  (void)as_nobody(plant, {temp.string(), mine.string()});
  std::error_code ec;
  const bool planted = fs::exists(fs::symlink_status(temp, ec)) && stat_of(temp).st_uid != ::getuid();
  ASSERT_TRUE(test::wait_until(
      "the first microphone samples", [&] { return (*state->current_recorder.lock())->mic_buffer()->size() > 4800; },
      10s));

  test::ScriptedTranscriber transcriber({Error{"Kein Whisper-Modell geladen. Bitte erst herunterladen."}});
  bool private_while_transcribed = false;
  transcriber.during = [&](const std::string& wav) {
    const struct stat st = stat_of(wav);
    private_while_transcribed = S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0 &&
                                !as_nobody("cat \"$1\" > /dev/null", {wav});
  };
  EXPECT_EQ(message(stop()), "Kein Whisper-Modell geladen. Bitte erst herunterladen.");
  ASSERT_EQ(transcriber.files().size(), 1u);
  EXPECT_TRUE(private_while_transcribed);

  // Nothing reached the plant or the link's target.
  EXPECT_TRUE(test::read_text(mine) == "meine Notizen") << "the link's target was written";
  if (planted && !c.link) {
    EXPECT_EQ(fs::file_size(temp), 0u);
  }

  // The recording is whole: in the recordings folder, or as the temporary WAV when that failed.
  const auto left = ours_in(shared.path());
  fs::path recording;
  if (c.copy_fails) {
    ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
    recording = shared.path() / left[0];
    EXPECT_EQ(recording.string(), transcriber.files()[0]);
    EXPECT_FALSE(as_nobody("cat \"$1\" > /dev/null", {recording.string()}));
  } else {
    EXPECT_EQ(left, std::vector<std::string>{});
    const auto copies = test::names_in(recordings_dir());
    ASSERT_EQ(copies.size(), 1u);
    recording = recordings_dir() / copies[0];
    EXPECT_EQ(mode_of(data_dir()), 0700);
    EXPECT_EQ(mode_of(recordings_dir()), 0700);
  }
  EXPECT_EQ(mode_of(recording), 0600);
  EXPECT_EQ(stat_of(recording).st_uid, ::getuid());
  EXPECT_GT(test::read_wav(recording).size(), 4800u);
  EXPECT_EQ(flags(), json({{"paused", false}, {"recording", false}}));
}

const PlantCase kPlantCases[] = {
    {"File", false, false},
    {"Link", true, false},
    {"FileCopyFailed", false, true},
    {"LinkCopyFailed", true, true},
};
INSTANTIATE_TEST_SUITE_P(RecordingCommands, PlantedTemporaryFiles, ::testing::ValuesIn(kPlantCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every path that does not name a regular file directly in the recordings directory is refused
// untouched; one that leads back inside through dot entries is accepted.
TEST_F(RecordingCommands, RetranscribeAcceptsOnlyFilesDirectlyInTheRecordingsDirectory) {
  const fs::path dir = recordings_dir();
  fs::create_directories(dir / "sub");
  fs::create_directories(data_dir() / "recordings_evil");
  const fs::path outside = data_dir() / "outside.wav";
  for (const fs::path& p : {outside, data_dir() / "recordings_evil" / "a.wav", dir / "sub" / "b.wav", dir / "kept.wav"})
    std::ofstream(p) << "RIFF";
  fs::create_symlink(outside, dir / "link.wav");
  fs::create_directory_symlink(data_dir() / "recordings_evil", dir / "evil-link");

  test::ScriptedTranscriber transcriber({kSound});
  const std::vector<std::string> refused = {
      "",
      outside.string(),
      (dir / "link.wav").string(),
      (dir / ".." / "outside.wav").string(),
      (dir / ".." / "recordings_evil" / "a.wav").string(),
      (dir.string() + "_evil/a.wav"),
      (dir / "evil-link" / "a.wav").string(),
      (dir / "sub" / "b.wav").string(),
      (dir / "sub").string(),
      dir.string(),
      (dir / "missing.wav").string(),
      "kept.wav",  // relative to the working directory, not to the recordings
  };
  for (const auto& path : refused) {
    EXPECT_EQ(message(retranscribe(*state, sink, path)), "Aufnahme nicht mehr gefunden: " + path) << path;
  }
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(transcriber.files().empty());
  EXPECT_EQ(test::names_in(dir), (std::vector<std::string>{"evil-link", "kept.wav", "link.wav", "sub"}));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(data_dir() / "recordings_evil" / "a.wav"));

  const std::string through_dots = (dir / "sub" / ".." / "." / "kept.wav").string();
  auto r = retranscribe(*state, sink, through_dots);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(to_json(r.value()).dump(),
            json({{"hallucination", false}, {"text", kSound}, {"wav_path", through_dots}}).dump());
  // Read through the descriptor opened when the path was checked.
  ASSERT_EQ(transcriber.files().size(), 1u);
  EXPECT_TRUE(transcriber.files()[0].starts_with("/proc/self/fd/")) << transcriber.files()[0];
  EXPECT_FALSE(fs::exists(dir / "kept.wav"));
  const auto transcripts = test::names_in(transcripts_dir());
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_TRUE(transcripts[0].ends_with("_kept.txt"));
  EXPECT_EQ(sink.events(), Events({{"transcribe-status", "Transkribiere erneut…"},
                                   {"transcript-saved", (transcripts_dir() / transcripts[0]).string()}}));
}

// A kept recording stays while its text is hallucinated or the transcription fails, and the
// recording flags are not looked at.
TEST_F(RecordingCommands, RetranscribeKeepsTheFileUnlessTheTextIsSound) {
  fs::create_directories(recordings_dir());
  const fs::path kept = recordings_dir() / "kept.wav";
  std::ofstream(kept) << "RIFF";
  ASSERT_EQ(message(start()), "ok null");
  ASSERT_EQ(message(pause()), "ok null");

  test::ScriptedTranscriber transcriber({std::string("[Musik]"), Error{"Whisper-Fehler"}});
  auto hallucinated = retranscribe(*state, sink, kept.string());
  ASSERT_TRUE(hallucinated.ok()) << hallucinated.error();
  EXPECT_EQ(to_json(hallucinated.value()).dump(),
            json({{"hallucination", true}, {"text", "[Musik]"}, {"wav_path", kept.string()}}).dump());
  EXPECT_EQ(message(retranscribe(*state, sink, kept.string())), "Whisper-Fehler");
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(test::names_in(transcripts_dir()).empty());
  EXPECT_EQ(sink.events(),
            Events({{"transcribe-status", "Transkribiere erneut…"}, {"transcribe-status", "Transkribiere erneut…"}}));
  EXPECT_EQ(flags(), json({{"paused", true}, {"recording", true}}));
}

// Two starts at once build one recorder: the other answers that a recording runs.
TEST_F(RecordingCommands, SimultaneousStartsBuildOneRecorder) {
  for (int round = 0; round < 3; ++round) {
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    auto a = std::async(std::launch::async, [&] {
      gate.wait();
      return message(start());
    });
    auto b = std::async(std::launch::async, [&] {
      gate.wait();
      return message(start());
    });
    go.set_value();
    std::multiset<std::string> answers{a.get(), b.get()};
    EXPECT_EQ(answers, (std::multiset<std::string>{"Aufnahme läuft bereits.", "ok null"})) << round;
    test::ScriptedTranscriber transcriber({std::string("[Musik]")});
    ASSERT_TRUE(stop().ok());
  }
}

// While a stop transcribes, the recording commands (a second stop among them) are refused at once and
// nothing they asked for happens later; the state query answers from the published flags; a second
// transcription and the model status wait for the runner; the device choices and the announcements
// do not wait.
TEST_F(RecordingCommands, StopTranscriptionRefusesTheRecordingCommandsAndHoldsTheRunner) {
  ASSERT_EQ(message(start()), "ok null");
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard hold(order_mutex);
    order.push_back(what);
  };
  fs::create_directories(recordings_dir());
  const fs::path kept = recordings_dir() / "kept.wav";
  std::ofstream(kept) << "RIFF";

  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> transcriptions{0};
  test::ScriptedTranscriber transcriber({std::string("[Musik]"), std::string("[Musik]")});
  transcriber.during = [&](const std::string&) {
    if (transcriptions++ > 0) return;
    entered.set_value();
    // Only a hang guard: the test lets it go as soon as it has seen the answers.
    (void)released.wait_for(120s);
    note("stop transcription ends");
  };
  struct Release {
    std::promise<void>& release;
    bool done = false;
    void operator()() {
      if (!done) release.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } let_go{release};

  auto stopping = std::async(std::launch::async, [&] { return message(stop()); });
  entered.get_future().wait();

  // Each refusal comes while the transcription is held; a wait for it would run into the guard.
  const std::vector<std::pair<const char*, std::function<std::string()>>> refused = {
      {"start", [&] { return message(start()); }},
      {"pause", [&] { return message(pause()); }},
      {"resume", [&] { return message(resume()); }},
      {"second stop", [&] { return message(stop()); }},
  };
  for (const auto& [what, run] : refused) {
    auto answer = std::async(std::launch::async, run);
    if (answer.wait_for(10s) != std::future_status::ready) {
      let_go();  // so that the waiting command, and the test, can end
      FAIL() << what << " waited for the transcription";
    }
    EXPECT_EQ(answer.get(), "Die letzte Aufnahme wird noch transkribiert.") << what;
  }

  auto status = std::async(std::launch::async, [&] {
    auto r = model_status(*state);
    note("model status returns");
    return r;
  });
  auto again = std::async(std::launch::async, [&] {
    auto r = message(retranscribe(*state, sink, kept.string()));
    note("retranscribe returns");
    return r;
  });
  // Not waiting: the state query (published flags), the device choice, the second announcement.
  EXPECT_EQ(flags(), json({{"paused", false}, {"recording", false}}));
  EXPECT_EQ(message(set_audio_input(ctx)), "ok null");
  EXPECT_TRUE(sink.wait_for({"transcribe-status"}, 2, 10s));
  note("released");
  let_go();

  EXPECT_EQ(stopping.get(), "ok");
  (void)status.get();
  EXPECT_EQ(again.get(), "ok");
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "released") << testing::PrintToString(order);
  EXPECT_EQ(order[1], "stop transcription ends") << testing::PrintToString(order);
  EXPECT_EQ(sink.events(),
            Events({{"transcribe-status", "Transkribiere…"}, {"transcribe-status", "Transkribiere erneut…"}}));
  // The refused start left nothing behind, and once the stop has returned the commands work again.
  EXPECT_EQ(flags(), json({{"paused", false}, {"recording", false}}));
  EXPECT_FALSE(has_recorder());
  EXPECT_EQ(message(stop()), "Keine laufende Aufnahme.");
  EXPECT_EQ(message(start()), "ok null");
}

}  // namespace
}  // namespace quillmar
