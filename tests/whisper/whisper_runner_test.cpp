/*
 * Tests WhisperRunner end to end against generated random-weight models: how it finds and names a
 * model, a full transcription, cancelling a run, passing WAV reader errors on, and the order in
 * which the model, the sample rate and the audio are checked. A parameterised suite also covers
 * models that load but cannot run. The suite writes one model and one speech WAV once into a
 * shared temporary directory for all tests. Each test gets its own temporary HOME, so model
 * lookups and anything the runner might create stay inside that test's directory.
 */
#include "whisper/whisper_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "common/log_capture.hpp"
#include "common/test_env.hpp"
#include "support/wav_reader.hpp"
#include "whisper/model_store.hpp"
#include "whisper_test_support.hpp"

namespace quillmar {
namespace {
namespace fs = std::filesystem;

// The exact German texts the runner returns; kUnreadableModel is what a path with no file behind
// it yields: the load prefix, then the reason with the system's error text.
constexpr const char* kNoModel = "Kein Whisper-Modell geladen. Bitte erst herunterladen.";
const std::string kLoadFailed = "Whisper-Modell konnte nicht geladen werden: ";
const std::string kUnreadableModel = kLoadFailed + "Modelldatei nicht lesbar: No such file or directory";

class WhisperRunnerTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because generating the model is costly; tests only read model_
  // and speech_ and never change them.
  static void SetUpTestSuite() {
    shared_ = std::make_unique<test::TempDir>();
    model_ = shared_->path() / "ggml-test.bin";
    test::write_test_model(model_);
    speech_ = shared_->path() / "speech.wav";
    test::write_speech_wav(speech_, "Guten Morgen, das ist ein kurzer Test der Spracherkennung.");
  }
  static void TearDownTestSuite() { shared_.reset(); }

  // home_ must stay declared before env_: env_ reads home_.path() while it is built, and members
  // are built in declaration order and destroyed in reverse.
  test::TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path().string()};

  static inline std::unique_ptr<test::TempDir> shared_;
  static inline fs::path model_;
  static inline fs::path speech_;
};

// With no model found, the name falls back to "medium" and the refusal comes before the WAV is
// opened, so a path that does not exist still gets the no-model text.
TEST_F(WhisperRunnerTest, WithoutModelRefusesBeforeTouchingTheWav) {
  WhisperRunner runner;
  EXPECT_EQ(runner.model_name(), "medium");
  EXPECT_FALSE(runner.model_path().has_value());
  auto result = runner.transcribe("/nonexistent/recording.wav");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kNoModel);
  EXPECT_FALSE(fs::exists(home_.path() / ".quillmar"));  // nothing created on the way
}

// Only ggml-medium.bin counts: a non-empty ggml-small.bin is ignored, while an empty
// ggml-medium.bin is found, so lookup checks the name and not the contents.
TEST_F(WhisperRunnerTest, FindsTheDefaultModelFileOnly) {
  fs::create_directories(models_dir());
  test::write_file(models_dir() / "ggml-small.bin", {'x'});
  EXPECT_FALSE(WhisperRunner().model_path().has_value());
  test::write_file(models_dir() / "ggml-medium.bin", {});
  WhisperRunner runner;
  EXPECT_EQ(runner.model_name(), "medium");
  ASSERT_TRUE(runner.model_path().has_value());
  EXPECT_EQ(*runner.model_path(), models_dir() / "ggml-medium.bin");
}

// The name is the last stem with every leading "ggml-" removed ("ggml-ggml-x.bin" gives "x",
// "ggml-.bin" gives ""); a prefix elsewhere stays ("xggml-a"), and only the last extension goes
// ("base.en"). With no stem, or a stem that is not UTF-8, the name is "medium". The path itself is
// kept byte for byte in every case.
TEST_F(WhisperRunnerTest, SetModelPathNames) {
  struct Case {
    std::string path;
    std::string name;
  } cases[] = {
      {"/m/ggml-large-v3.bin", "large-v3"},
      {"/m/model.bin", "model"},
      {"/m/ggml-ggml-x.bin", "x"},
      {"/m/ggml-.bin", ""},
      {"/m/ggml-ggml-.bin", ""},
      {"/m/ggml-base.en.bin", "base.en"},
      {"/m/xggml-a.bin", "xggml-a"},
      {"/m/ggml-small", "small"},
      {"/m/ggml-tiny.bin/", "tiny"},
      {"/m/..", "medium"},  // no file stem
      {"/", "medium"},
      {"", "medium"},
      {"/m/ggml-\xff.bin", "medium"},  // stem not UTF-8
  };
  for (const auto& c : cases) {
    WhisperRunner runner;
    runner.set_model_path(c.path);
    EXPECT_EQ(runner.model_name(), c.name) << c.path;
    ASSERT_TRUE(runner.model_path().has_value());
    EXPECT_EQ(runner.model_path()->native(), c.path);
  }
}

// The name "test" comes from the shared file ggml-test.bin. Any text returned must be trimmed at
// both ends.
TEST_F(WhisperRunnerTest, TranscribesSpeechWithTheGeneratedModel) {
  WhisperRunner runner;
  runner.set_model_path(model_);
  // Random weights give garbage text; what matters is the full load, run and release, twice.
  for (int round = 0; round < 2; ++round) {
    auto result = runner.transcribe(speech_.string());
    ASSERT_TRUE(result.ok()) << result.error();
    const std::string& text = result.value();
    if (!text.empty()) {
      EXPECT_NE(text.front(), ' ');
      EXPECT_NE(text.back(), ' ');
    }
  }
  EXPECT_EQ(runner.model_name(), "test");
}

// A cancel set while whisper.cpp computes ends the transcription early through its abort callback.
TEST_F(WhisperRunnerTest, CancelDuringTheRunEndsItEarly) {
  // 90 s of a 16 kHz sine on the tiny model keeps whisper.cpp busy long enough for the cancel to
  // arrive while it computes.
  const fs::path tiny = home_.path() / "ggml-tiny.bin";
  test::write_test_model(tiny, true);
  const fs::path long_wav = home_.path() / "long.wav";
  std::vector<double> samples(16000 * 90);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3 * std::sin(0.05 * static_cast<double>(i));
  test::write_wav(long_wav, 1, 16000, 16, samples);

  WhisperRunner runner;
  runner.set_model_path(tiny);
  // The flag is shared with the runner, which reads it from the async thread, so it must be
  // atomic.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  runner.set_cancel_flag(cancel);
  // Debug level is needed so the capture sees whisper.cpp's "compute buffer (decode)" record,
  // which marks the start of computing.
  test::LogCapture capture(log::kWhisper);
  log::get(log::kWhisper)->set_level(spdlog::level::debug);
  auto run = std::async(std::launch::async, [&] { return runner.transcribe(long_wav.string()); });
  // The last set-up record of whisper.cpp's state: from here on it computes.
  bool computing = false;
  // Polls for at most 1200 × 100 ms = 120 s. If the run ends first, the loop stops and the ASSERT
  // below fails.
  for (int i = 0; i < 1200 && !computing; ++i) {
    if (run.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    computing = capture.contains("compute buffer (decode)");
  }
  ASSERT_TRUE(computing) << "whisper.cpp did not start computing:\n" << capture.text();
  cancel->store(true);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "the transcription did not end after the cancel";
  auto result = run.get();
  // A success here means the run finished before the flag was read, so the cancel path was never
  // exercised.
  ASSERT_FALSE(result.ok()) << "finished before the cancel reached it: " << result.value();
  EXPECT_EQ(result.error(), kTranscriptionCancelled);
}

TEST_F(WhisperRunnerTest, AcceptsStereoFloatAndOtherRates) {
  WhisperRunner runner;
  runner.set_model_path(model_);
  std::vector<double> tone;
  for (int i = 0; i < 48000; ++i) tone.push_back(0.3 * std::sin(i * 0.05));
  struct Case {
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
  } cases[] = {{2, 48000, 16}, {1, 16000, 32}, {3, 44100, 32}};
  // The same 48000 values are written as interleaved samples, so they make 24000 frames in stereo,
  // 48000 in mono and 16000 with three channels. All three must transcribe.
  for (const auto& c : cases) {
    const fs::path wav = home_.path() / "tone.wav";
    test::write_wav(wav, c.channels, c.rate, c.bits, tone);
    auto result = runner.transcribe(wav.string());
    EXPECT_TRUE(result.ok()) << c.channels << "ch " << c.rate << " Hz " << c.bits << " bit: " << result.error();
  }
}

TEST_F(WhisperRunnerTest, WavFailuresPassTheReadersTextOn) {
  WhisperRunner runner;
  runner.set_model_path(model_);
  const fs::path missing = home_.path() / "missing.wav";
  const fs::path garbage = home_.path() / "garbage.wav";
  test::write_file(garbage, {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v', 'e', ' ', 'f', 'i', 'l', 'e'});
  // Each runner error must equal WavReader::open's error for the same file, character for
  // character.
  for (const fs::path& p : {missing, garbage}) {
    auto expected = WavReader::open(p);
    ASSERT_FALSE(expected.ok());
    auto result = runner.transcribe(p.string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), expected.error());
  }
  auto missing_text = runner.transcribe(missing.string());
  EXPECT_NE(missing_text.error().find("No such file or directory"), std::string::npos) << missing_text.error();
  auto garbage_text = runner.transcribe(garbage.string());
  EXPECT_TRUE(garbage_text.error().starts_with("Ill-formed WAVE file: ")) << garbage_text.error();
}

TEST_F(WhisperRunnerTest, WithoutSamplesTheModelIsLoadedAndThenTheRunFails) {
  const fs::path empty = home_.path() / "empty.wav";
  // An empty data chunk and 24-bit samples both leave no samples, so whisper.cpp reports an empty
  // buffer, wrapped in the runner's prefix.
  test::write_wav(empty, 1, 16000, 16, {});
  const fs::path wide = home_.path() / "wide.wav";  // 24-bit samples cannot be read as 16-bit
  test::write_wav(wide, 1, 16000, 24, std::vector<double>(16000, 0.1));

  WhisperRunner runner;
  runner.set_model_path(model_);
  for (const fs::path& p : {empty, wide}) {
    auto result = runner.transcribe(p.string());
    ASSERT_FALSE(result.ok()) << p;
    EXPECT_EQ(result.error(), "Whisper-Transkription fehlgeschlagen: Input sample buffer was empty.");
  }
  // The model is loaded before that: a bad model is reported first.
  runner.set_model_path(home_.path() / "no-model.bin");
  EXPECT_EQ(runner.transcribe(empty.string()).error(), kUnreadableModel);
}

// The model is checked before the recording is read, so a bad model costs no reading of a long
// recording; and a rate that no recording has is refused before resampling could make hours of
// audio out of a few samples (a 1 Hz header turns each sample into 16000).
TEST_F(WhisperRunnerTest, TheModelAndTheRateAreCheckedBeforeTheAudioIsRead) {
  const fs::path one_hz = home_.path() / "one-hz.wav";
  // A 1 Hz header with four samples: if it were resampled to 16 kHz, it would become 64000
  // samples.
  test::write_wav(one_hz, 1, 1, 16, std::vector<double>(4, 0.1));
  WhisperRunner runner;
  runner.set_model_path(home_.path() / "no-model.bin");
  // Both a missing WAV and the 1 Hz WAV report the model error, so the model is checked before the
  // file is opened or its rate is judged.
  for (const fs::path& wav : {home_.path() / "missing.wav", one_hz})
    EXPECT_EQ(runner.transcribe(wav.string()).error(), kUnreadableModel) << wav;

  runner.set_model_path(model_);
  struct Case {
    uint32_t rate;
    bool refused;
  } cases[] = {{1, true}, {7999, true}, {8000, false}, {384000, false}, {384001, true}, {1000000, true}};
  // Without samples an accepted rate goes on to the model and ends at the empty run.
  for (const auto& c : cases) {
    const fs::path wav = home_.path() / "rate.wav";
    test::write_wav(wav, 1, c.rate, 16, {});
    auto result = runner.transcribe(wav.string());
    ASSERT_FALSE(result.ok()) << c.rate << " Hz";
    EXPECT_EQ(result.error(), c.refused ? "Die Aufnahme hat eine ungültige Abtastrate: " + std::to_string(c.rate) +
                                              " Hz (möglich sind 8000 bis 384000 Hz)"
                                        : std::string("Whisper-Transkription fehlgeschlagen: Input sample buffer "
                                                      "was empty."))
        << c.rate << " Hz";
  }
}

TEST_F(WhisperRunnerTest, ModelPathTexts) {
  WhisperRunner runner;
  // The literal is split because "\xffel" would read 'e' as part of the hex escape. The stray 0xff
  // byte makes the path invalid UTF-8, which gets its own text.
  runner.set_model_path(
      fs::path("/tmp/mod\xff"
               "el.bin"));
  EXPECT_EQ(runner.transcribe(speech_.string()).error(), "Ungültiger Modellpfad");

  // The explicit length of 14 keeps the embedded NUL. It sits at index 7 ("/tmp/ab" is seven
  // characters), which is the index the message reports.
  runner.set_model_path(fs::path(std::string("/tmp/ab\0cd.bin", 14)));
  EXPECT_EQ(runner.transcribe(speech_.string()).error(),
            "Whisper-Modell konnte nicht geladen werden: A null byte was detected in a user-provided string. "
            "Index: 7");

  runner.set_model_path(home_.path());  // a directory
  EXPECT_EQ(runner.transcribe(speech_.string()).error(), kLoadFailed + "keine reguläre Datei");
}

// Damaged model files must come back as the load message with the check's reason; whisper.cpp
// alone can abort, crash or spin on several of them.
TEST_F(WhisperRunnerTest, CorruptModelsAreRefusedWithoutCrashing) {
  const std::vector<char> good = test::read_file(model_);
  ASSERT_GT(good.size(), 100000u);
  // Returns a copy of the good model with four bytes at offset overwritten by value in the host's
  // byte order.
  auto with_i32 = [&](size_t offset, int32_t value) {
    std::vector<char> b = good;
    std::memcpy(b.data() + offset, &value, 4);
    return b;
  };
  struct Case {
    std::string what;
    std::vector<char> bytes;
    std::string reason;  // empty: any reason of the check
  };
  std::vector<Case> cases;
  // Truncations from the empty file up to one byte short; each must be refused with the load
  // prefix and some reason.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, size_t{20}, size_t{47}, size_t{48}, size_t{60}, size_t{5000},
                     size_t{64404}, size_t{64420}, size_t{64500}, good.size() / 2, good.size() - 13, good.size() - 1})
    cases.push_back({"cut at " + std::to_string(cut), std::vector<char>(good.begin(), good.begin() + cut), ""});
  // The empty file again, this time with its exact reason.
  cases.push_back({"cut at 0", {}, "die Datei endet im Kopf"});
  cases.push_back({"bad magic", with_i32(0, 0x6c6d6767), "keine ggml-Modelldatei (falsche Kennung)"});
  cases.push_back({"ftype 5", with_i32(44, 5), ""});
  cases.push_back({"ftype -1", with_i32(44, -1), "unbekannter Gewichtstyp"});
  cases.push_back({"ftype 99", with_i32(44, 99), "unbekannter Gewichtstyp"});
  cases.push_back({"n_fft 200", with_i32(52, 200), "die Mel-Filter haben falsche Maße"});
  cases.push_back({"n_mel 81", with_i32(48, 81), ""});
  cases.push_back({"n_vocab 100", with_i32(4, 100), "das Vokabular ist zu klein"});
  cases.push_back({"audio layers 1000", with_i32(20, 1000), ""});
  cases.push_back({"vocab count huge", with_i32(48 + 8 + 80 * 201 * 4, 0x7fffffff), "falsche Vokabulargröße"});
  // Bytes appended after a sound model must be refused as well.
  for (size_t extra : {1, 11, 12, 100}) {
    std::vector<char> b = good;
    b.insert(b.end(), extra, '\x07');
    cases.push_back({"trailing " + std::to_string(extra), b, ""});
  }

  WhisperRunner runner;
  const fs::path bad = home_.path() / "ggml-bad.bin";
  // One runner serves every case while the file under it is rewritten; the final sound-model run
  // shows that a refusal leaves the runner usable.
  runner.set_model_path(bad);
  for (const auto& c : cases) {
    test::write_file(bad, c.bytes);
    auto result = runner.transcribe(speech_.string());
    ASSERT_FALSE(result.ok()) << c.what;
    // With no fixed reason, the message must carry text after the prefix, and no "Failed to
    // create" text may stand in for the check's reason.
    if (c.reason.empty()) {
      EXPECT_TRUE(result.error().starts_with(kLoadFailed)) << c.what << ": " << result.error();
      EXPECT_GT(result.error().size(), kLoadFailed.size()) << c.what;
      EXPECT_EQ(result.error().find("Failed to create"), std::string::npos) << c.what << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), kLoadFailed + c.reason) << c.what;
    }
  }
  // The same runner still works with a sound model afterwards.
  test::write_file(bad, good);
  auto result = runner.transcribe(speech_.string());
  EXPECT_TRUE(result.ok()) << result.error();
}

// Well-formed models that whisper.cpp loads but cannot run: each must be refused at the load step,
// never overrun memory, throw or abort. The rows that run are their sound neighbours.
struct ModelFixture {
  // Used as the test name suffix, so it must be a valid identifier.
  const char* name;
  // Passed as is to the model generator.
  std::vector<std::string> options;
  const char* refusal;  // the check's reason; nullptr: the model runs
};

constexpr const char* kShortContext = "der Textkontext ist kürzer als der Aufgaben-Prompt";

// Inherits the shared speech WAV and the per-test HOME of the base fixture.
class ModelPreconditionTest : public WhisperRunnerTest, public ::testing::WithParamInterface<ModelFixture> {};

TEST_P(ModelPreconditionTest, RefusedAtLoadOrTranscribed) {
  const ModelFixture& f = GetParam();
  const fs::path model = home_.path() / "ggml-fixture.bin";
  test::write_test_model(model, f.options);
  WhisperRunner runner;
  runner.set_model_path(model);
  for (int round = 0; round < 2; ++round) {  // a refusal changes nothing: the next call is the same
    auto result = runner.transcribe(speech_.string());
    if (f.refusal == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kLoadFailed + f.refusal);
    }
  }
}

// The text context must fit the task prompt: 1 and 3 are refused and 4 runs. With the 51864-token
// vocabulary, 2 runs and 1 is refused.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ModelPreconditionTest,
    ::testing::Values(
        ModelFixture{"TextContext1", {"--text-ctx", "1"}, kShortContext},
        ModelFixture{"TextContext3", {"--text-ctx", "3"}, kShortContext},
        // start, language, task, no-timestamps
        ModelFixture{"TextContext4", {"--text-ctx", "4"}, nullptr},
        ModelFixture{"EnglishOnlyTextContext1", {"--vocab", "51864", "--text-ctx", "1"}, kShortContext},
        ModelFixture{"EnglishOnlyTextContext2", {"--vocab", "51864", "--text-ctx", "2"}, nullptr},
        ModelFixture{"NoSpaceToken", {"--no-space-token"}, "dem Vokabular fehlt das Token \" \""},
        ModelFixture{"AllF32", {"--ftype", "0"}, "Modelle nur aus F32-Gewichten laufen nicht auf der CPU"}),
    [](const ::testing::TestParamInfo<ModelFixture>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar
