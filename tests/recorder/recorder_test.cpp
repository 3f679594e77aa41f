// The recorder on the harness's audio server: microphone plus loopback device mixed into the WAV,
// pause and resume, the tap path, device choice and the loss of the microphone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "capture_support.hpp"
#include "coreaudio_faults.hpp"
#include "recorder/recorder.hpp"

namespace quillmar {
namespace {

using recorder::AudioRecorder;
// Loopback device name passed to create. TapPathIgnoresTheLoopbackName shows it goes unused when a
// process tap is built.
const std::string kLoopback = "Monitor of BlackHole 2ch";

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override { test::require_server(); }
  // No sw_vers: the tap is not available, as on Linux.
  test::SwVersStandIn no_sw_vers_{"", true};
  // Placeholders and WAV files go where the test can clean them up.
  test::TempDir tmp_;
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

// Names of the temporary directory's entries.
std::vector<std::string> entries(const test::TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
  return out;
}

// True once both streams have delivered at least one sample. It is used after start to know that
// capture runs on both sides before audio is played.
bool both_growing(const AudioRecorder& r) { return r.mic_buffer()->size() > 0 && r.system_buffer()->size() > 0; }

TEST_F(Recorder, MixesMicrophoneAndLoopbackIntoTheWav) {
  test::TempDir dir;
  const auto mic = test::make_noise(dir.path(), 3.0);
  const auto speech = test::make_speech(dir.path(), "Hallo zusammen, wir beginnen jetzt mit der Besprechung.");
  test::LogCapture log(log::kRecorder);

  // With no microphone name, create takes the default input device and opens the named loopback as
  // a second stream; dual and has_system_stream both report this.
  auto built = AudioRecorder::create(std::nullopt, kLoopback);
  ASSERT_TRUE(built.ok()) << built.error();
  AudioRecorder rec = std::move(built.value());
  EXPECT_TRUE(rec.dual());
  EXPECT_TRUE(rec.has_system_stream());
  EXPECT_EQ(rec.mic_sample_rate(), 48000u);
  EXPECT_EQ(rec.mic_channels(), 1);
  EXPECT_EQ(rec.system_channels(), 2);
  EXPECT_TRUE(log.contains("BlackHole-Stream aktiv: Mikrofon + Monitor of BlackHole 2ch"));
  // The WAV path lies in the fixture's redirected TMPDIR.
  EXPECT_EQ(rec.temp_wav_path().extension(), ".wav");
  EXPECT_EQ(rec.temp_wav_path().parent_path(), tmp_.path());

  // Built but not started: silent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rec.mic_buffer()->size(), 0u);

  // Waiting until both buffers grow before playing means the noise and the speech fall entirely
  // inside the capture.
  ASSERT_TRUE(rec.start().ok());
  EXPECT_TRUE(log.contains("Aufnahme gestartet (48000Hz, 1ch, dual=true)"));
  ASSERT_TRUE(test::wait_until(
      "both streams growing", [&] { return both_growing(rec); }, std::chrono::seconds(5)));
  // The noise goes to mic_feed, whose monitor the virtual microphone is remapped from, and the
  // speech goes to blackhole, whose monitor is the loopback device.
  test::play_all({{"mic_feed", mic.file}, {"blackhole", speech.file}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // While paused, neither buffer may change for 400 ms.
  ASSERT_TRUE(rec.pause().ok());
  EXPECT_TRUE(log.contains("Aufnahme pausiert ("));
  const size_t mic_held = rec.mic_buffer()->size(), system_held = rec.system_buffer()->size();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(rec.mic_buffer()->size(), mic_held);
  EXPECT_EQ(rec.system_buffer()->size(), system_held);

  ASSERT_TRUE(rec.resume().ok());
  EXPECT_TRUE(log.contains("Aufnahme fortgesetzt"));
  // 4800 samples is 0.1 s of the 48000 Hz mono microphone. The 9600 for the system buffer counts
  // both interleaved channels of the two-channel loopback.
  EXPECT_TRUE(test::wait_until(
      "0.1 s more microphone audio", [&] { return rec.mic_buffer()->size() > mic_held + 4800; },
      std::chrono::seconds(5)));
  EXPECT_TRUE(test::wait_until(
      "0.1 s more system audio", [&] { return rec.system_buffer()->size() > system_held + 9600; },
      std::chrono::seconds(5)));

  // stop consumes the recorder and yields the path of the written WAV.
  auto path = std::move(rec).stop();
  ASSERT_TRUE(path.ok()) << path.error();
  WavSpec spec;
  const auto wav = test::read_wav(path.value(), &spec);
  EXPECT_EQ(spec.channels, 1);
  EXPECT_EQ(spec.sample_rate, 48000u);
  EXPECT_EQ(spec.bits_per_sample, 16);

  // The file is the microphone plus 0.75 x the speech, each at the delay its stream had.
  const auto m = test::placed(mic.mono, test::best_lag(wav, mic.mono), wav.size());
  const auto s = test::placed(speech.mono, test::best_lag(wav, speech.mono), wav.size());
  const auto f = test::fit(wav, m, s);
  EXPECT_NEAR(f.g1, 1.0, 0.02);
  EXPECT_NEAR(f.g2, 0.75, 0.02);
  EXPECT_GT(f.r2, 0.99);
  // The log's sample count equals the samples read back from the file.
  EXPECT_TRUE(log.contains("WAV geschrieben (" + std::to_string(wav.size()) + " Samples @ 48000Hz, RMS=0."));
  EXPECT_TRUE(log.contains("dual=true): \"" + path.value().string() + "\""));
}

TEST_F(Recorder, DeviceChoice) {
  test::LogCapture log(log::kRecorder);
  {
    // An unknown input name is an error, unlike an unknown loopback name in the last case.
    auto r = AudioRecorder::create(std::string("virtual microphone"), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Eingabegerät 'virtual microphone' nicht gefunden.");
  }
  {
    // A sink is not an input device, even with a fitting name.
    auto r = AudioRecorder::create(std::string("Mic feed"), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Eingabegerät 'Mic feed' nicht gefunden.");
  }
  {
    // The loopback's exact name works as a microphone, but "blackhole 2CH" matches no loopback
    // device. The recorder then runs on the microphone alone and logs why, instead of failing.
    // Without a system stream, the system rate reports the microphone's rate.
    auto r = AudioRecorder::create(std::string(kLoopback), std::string("blackhole 2CH"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().mic_channels(), 2);  // the named device, not the default
    EXPECT_FALSE(r.value().dual());
    EXPECT_FALSE(r.value().has_system_stream());
    EXPECT_EQ(r.value().system_sample_rate(), r.value().mic_sample_rate());
    EXPECT_EQ(r.value().system_channels(), 2);
    EXPECT_TRUE(log.contains("BlackHole nicht verfügbar (Gerät 'blackhole 2CH' nicht gefunden.), nur Mikrofon."));
  }
}

TEST_F(Recorder, EmptyMicrophoneGivesAHeaderOnlyWavAndTheSilenceWarning) {
  test::LogCapture log(log::kRecorder);
  // Stopped without a start, nothing was captured. The WAV is a bare 44-byte header, keeps the
  // reserved file's 0600 permissions, and stays the only entry in the temporary directory.
  auto r = AudioRecorder::create(std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r.value().dual());
  auto path = std::move(r.value()).stop();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(std::filesystem::file_size(path.value()), 44u);
  EXPECT_EQ(std::filesystem::status(path.value()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{path.value().filename().string()});
  // An RMS of zero also brings the silence warning that points to the microphone permission.
  EXPECT_TRUE(log.contains("WAV geschrieben (0 Samples @ 48000Hz, RMS=0.0000, dual=false)"));
  EXPECT_TRUE(log.contains("RMS nahe Null – Stille erkannt. Mikrofonberechtigung prüfen (Datenschutz → Mikrofon)."));
}

// The temporary WAV is reserved when the recorder is built: empty, the user's alone and the only
// entry of the recording; a recorder dropped without a stop takes it away again.
TEST_F(Recorder, TemporaryWavIsPrivateAndGoesWithARecorderNeverStopped) {
  {
    auto r = AudioRecorder::create(std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::filesystem::path path = r.value().temp_wav_path();
    struct stat st {};
    // lstat rather than stat, so a symbolic link placed at the path would fail the regular-file
    // check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the owner may read and write, and the file stays empty until stop writes it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(entries(tmp_), std::vector<std::string>{path.filename().string()});
  }
  // After the unstopped recorder is destroyed, the directory is empty again.
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
}

// A file that fails to open yields an empty vector, so the comparison fails instead of the test
// aborting.
std::vector<int16_t> wav_samples(const std::filesystem::path& path) {
  auto r = WavReader::open(path);
  return r.ok() ? r.value().read_i16() : std::vector<int16_t>{};
}

// Samples put straight into the buffers show what stop makes of them.
TEST_F(Recorder, StopDownmixesResamplesAndMixesOnlyWithSystemAudio) {
  test::LogCapture log(log::kRecorder);
  {
    // dual, but nothing came from the loopback: the microphone unchanged, not limited before conversion.
    auto r = AudioRecorder::create(std::nullopt, kLoopback);
    ASSERT_TRUE(r.ok()) << r.error();
    // Without a start, only these appended samples reach stop. 0.5 × 32767 = 16383.5 becomes
    // 16383, -1.5 is clamped to -32768, and 1.0 gives 32767. The logged RMS uses the unclamped
    // values: sqrt((0.25 + 2.25 + 1) / 3) = 1.0801.
    r.value().mic_buffer()->append(std::vector<float>{0.5f, -1.5f, 1.0f});
    auto path = std::move(r.value()).stop();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(wav_samples(path.value()), (std::vector<int16_t>{16383, -32768, 32767}));
    EXPECT_TRUE(log.contains("WAV geschrieben (3 Samples @ 48000Hz, RMS=1.0801, dual=true)"));
  }
  {
    // A stereo loopback at 24 kHz: downmixed, resampled to 48 kHz, added at 0.75.
    const std::string module = test::run_ok("pactl",
                                            {"load-module", "module-null-sink", "sink_name=quillmar_slow", "rate=24000",
                                             "channels=2", "sink_properties=device.description=Slow"});
    auto r = AudioRecorder::create(std::nullopt, std::string("Monitor of Slow"));
    // The module is unloaded right after create so it never stays behind for other tests. stop
    // only uses the samples appended below.
    test::run_ok("pactl", {"unload-module", module.substr(0, module.find_first_of("\r\n"))});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r.value().dual());
    EXPECT_EQ(r.value().system_sample_rate(), 24000u);
    r.value().mic_buffer()->append(std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, 0.1f});
    r.value().system_buffer()->append(std::vector<float>{0.0f, 0.0f, 0.8f, 1.2f});  // mono 0, 1
    auto path = std::move(r.value()).stop();
    ASSERT_TRUE(path.ok()) << path.error();
    // 0.75 x [0, 0.5, 1, 0.5], then a frame past the system audio.
    EXPECT_EQ(wav_samples(path.value()), (std::vector<int16_t>{0, 12287, 24575, 12287, 3276}));
  }
}

TEST_F(Recorder, UnusableTemporaryDirectoryFailsWithTheSystemText) {
  // A TMPDIR that does not exist makes reserving the temporary WAV fail, and create passes on the
  // operating system's text for that error.
  test::ScopedEnv tmp("TMPDIR", "/nonexistent-quillmar-dir");
  auto r = AudioRecorder::create(std::nullopt, kLoopback);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(Recorder, TapPathIgnoresTheLoopbackName) {
  namespace hook = test::coreaudio_faults;
  // This fixture does not reset the fault hooks, so the test resets them itself, here and at its
  // end.
  hook::reset();
  test::TempDir dir;
  const auto speech = test::make_speech(dir.path(), "Die Systemaufnahme läuft über den Tap.");
  // With sw_vers at 14.4 the recorder builds a process tap and leaves the loopback name unused.
  test::SwVersStandIn sw("14.4");
  test::LogCapture log(log::kRecorder);
  {
    auto built = AudioRecorder::create(std::nullopt, kLoopback);
    ASSERT_TRUE(built.ok()) << built.error();
    AudioRecorder rec = std::move(built.value());
    // On the tap path, the system buffer is the tap's own mono buffer and no separate system
    // stream is opened, yet the recording still counts as dual.
    ASSERT_NE(rec.tap_capture(), nullptr);
    EXPECT_FALSE(rec.has_system_stream());
    EXPECT_EQ(rec.system_channels(), 1);
    EXPECT_TRUE(rec.dual());
    EXPECT_EQ(rec.system_buffer(), rec.tap_capture()->buffer);
    EXPECT_TRUE(log.contains("Process Tap aktiv (macOS 14.4+): 48000Hz, kein BlackHole nötig."));
    EXPECT_FALSE(log.contains("BlackHole-Stream aktiv"));

    ASSERT_TRUE(rec.start().ok());
    ASSERT_TRUE(test::wait_until(
        "both streams growing", [&] { return both_growing(rec); }, std::chrono::seconds(5)));
    // pause also holds the tap's delivery: the system buffer must not grow while paused.
    ASSERT_TRUE(rec.pause().ok());
    const size_t held = rec.system_buffer()->size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rec.system_buffer()->size(), held);
    ASSERT_TRUE(rec.resume().ok());
    test::play_all({{"blackhole", speech.file}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto path = std::move(rec).stop();
    ASSERT_TRUE(path.ok()) << path.error();
    const auto wav = test::read_wav(path.value());
    const auto s = test::placed(speech.mono, test::best_lag(wav, speech.mono), wav.size());
    const auto f = test::fit(wav, s);
    // The speech reaches the WAV only through the tap and is mixed at the same 0.75 gain as
    // loopback audio.
    EXPECT_NEAR(f.g1, 0.75, 0.02);
    EXPECT_GT(f.r2, 0.99);
  }
  // Leaving the scope destroyed the recorder and, with it, the tap.
  EXPECT_EQ(hook::census().taps, 0);

  // A failing tap falls back to the loopback device.
  hook::inject({.call = "AudioDeviceStart", .status = -10875});
  auto fallback = AudioRecorder::create(std::nullopt, kLoopback);
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_EQ(fallback.value().tap_capture(), nullptr);
  EXPECT_TRUE(fallback.value().has_system_stream());
  EXPECT_TRUE(log.contains("Process Tap fehlgeschlagen (AudioDeviceStart OSStatus -10875), versuche BlackHole."));
  hook::reset();
}

// Unloads the virtual microphone and puts it back afterwards for the other tests on this server.
class LostMicrophone : public Recorder {
 protected:
  // Reloads the remap source only if the test unloaded it, makes it the default source again, and
  // checks that the default input is the Virtual Microphone, as the other tests on this server
  // expect.
  void TearDown() override {
    if (test::module_index("module-remap-source").empty()) {
      test::run_ok("pactl", {"load-module", "module-remap-source", "source_name=virtual_mic", "master=mic_feed.monitor",
                             "channels=1", "source_properties='device.description=\"Virtual Microphone\"'"});
      test::run_ok("pactl", {"set-default-source", "virtual_mic"});
    }
    auto mic = platform::audio_input::default_host().default_input_device();
    ASSERT_TRUE(mic.has_value());
    EXPECT_EQ(mic->name().value(), "Virtual Microphone");
  }
};

TEST_F(LostMicrophone, RecordingGoesOnAndStopsIntoAValidWav) {
  test::LogCapture log(log::kRecorder);
  // The microphone is chosen by name, so unloading that one device is what the recorder loses.
  auto built = AudioRecorder::create(std::string("Virtual Microphone"), kLoopback);
  ASSERT_TRUE(built.ok()) << built.error();
  AudioRecorder rec = std::move(built.value());
  ASSERT_TRUE(rec.start().ok());
  ASSERT_TRUE(test::wait_until(
      "both streams growing", [&] { return both_growing(rec); }, std::chrono::seconds(5)));

  const std::string module = test::module_index("module-remap-source");
  ASSERT_FALSE(module.empty());
  test::run_ok("pactl", {"unload-module", module});
  // The loss must be logged as a microphone error only; the system stream reports nothing.
  ASSERT_TRUE(test::wait_until(
      "the microphone error in the log", [&] { return log.contains("Mikrofon-Fehler: Gerät nicht mehr verfügbar: "); },
      std::chrono::seconds(5)))
      << testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("System-Audio-Fehler"));

  // The microphone delivers nothing more; the loopback goes on.
  const size_t mic_after = rec.mic_buffer()->size(), system_after = rec.system_buffer()->size();
  EXPECT_TRUE(test::wait_until(
      "system audio after the microphone was lost", [&] { return rec.system_buffer()->size() > system_after; },
      std::chrono::seconds(5)));
  EXPECT_EQ(rec.mic_buffer()->size(), mic_after);
  // pause still succeeds, but resume fails once the microphone is gone.
  EXPECT_TRUE(rec.pause().ok());
  EXPECT_FALSE(rec.resume().ok());

  auto path = std::move(rec).stop();
  ASSERT_TRUE(path.ok()) << path.error();
  WavSpec spec;
  const auto wav = test::read_wav(path.value(), &spec);
  EXPECT_EQ(spec.channels, 1);
  // The WAV has exactly the microphone's samples: the file ends where the microphone stopped, even
  // though system audio went on.
  EXPECT_EQ(wav.size(), mic_after);
}

}  // namespace
}  // namespace quillmar
