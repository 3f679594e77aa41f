// speech_ratio, its conversions, and the libfvad-style layer over the WebRTC VAD.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio_processing/fixtures.hpp"
#include "common/log.hpp"
#include "common/log_capture.hpp"
#include "common/test_env.hpp"
#include "support/linear_resample.hpp"
#include "support/speech_frames.hpp"
#include "vad/fvad.h"
#include "vad/vad.hpp"
#include "wav/downmix.hpp"

namespace fs = std::filesystem;
using quillmar::speech_ratio;
using quillmar::test::LogCapture;
using quillmar::test::TempDir;

namespace {

// Loud white noise (uniform in +-16384), the same on every platform.
std::vector<int16_t> loud_noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int16_t> s(n);
  for (auto& x : s) x = static_cast<int16_t>(static_cast<int32_t>(rng() % 32769u) - 16384);
  return s;
}

// Low-level dither around zero (+-2), as a silent microphone gives.
std::vector<int16_t> dither(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int16_t> s(n);
  for (auto& x : s) x = static_cast<int16_t>(static_cast<int32_t>(rng() % 5u) - 2);
  return s;
}

class SpeechFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_ = dir_.path() / "speech.wav";
    ASSERT_TRUE(quillmar::test::make_german_speech(speech_)) << "espeak-ng -v de failed";
  }
  TempDir dir_;
  fs::path speech_;
};

}  // namespace

// ---- the fvad layer ------------------------------------------------------------------------------

TEST(Fvad, LibfvadSemantics) {
  Fvad* v = fvad_new();
  ASSERT_NE(v, nullptr);
  for (int mode : {0, 1, 2, 3}) EXPECT_EQ(fvad_set_mode(v, mode), 0);
  for (int mode : {-1, 4, 100}) EXPECT_EQ(fvad_set_mode(v, mode), -1);
  for (int rate : {8000, 16000, 32000, 48000}) EXPECT_EQ(fvad_set_sample_rate(v, rate), 0);
  for (int rate : {0, 11025, 22050, 44100, 96000}) EXPECT_EQ(fvad_set_sample_rate(v, rate), -1);
  ASSERT_EQ(fvad_set_sample_rate(v, 16000), 0);
  std::vector<int16_t> frame(480, 0);
  for (size_t len : {160u, 320u, 480u}) EXPECT_EQ(fvad_process(v, frame.data(), len), 0) << len;
  for (size_t len : {0u, 80u, 479u, 481u, 640u}) EXPECT_EQ(fvad_process(v, frame.data(), len), -1) << len;
  EXPECT_EQ(fvad_process(v, nullptr, 480), -1);
  // The default rate is 8000 Hz: 80/160/240 samples; after a reset too.
  fvad_reset(v);
  EXPECT_EQ(fvad_process(v, frame.data(), 240), 0);
  EXPECT_EQ(fvad_process(v, frame.data(), 480), -1);
  fvad_free(v);
  fvad_free(nullptr);
}

TEST(Fvad, LoudNoiseAfterSilenceIsSpeech) {
  // Seven frames of digital silence, then three of loud noise: exactly the last three are speech.
  std::vector<int16_t> s(4800, 0);
  const auto n = loud_noise(1440, 1);
  std::copy(n.begin(), n.end(), s.begin() + 3360);
  Fvad* v = fvad_new();
  ASSERT_EQ(fvad_set_sample_rate(v, 16000), 0);
  ASSERT_EQ(fvad_set_mode(v, 0), 0);
  std::vector<int> got;
  for (size_t f = 0; f < 10; ++f) got.push_back(fvad_process(v, s.data() + 480 * f, 480));
  fvad_free(v);
  EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
}

// ---- conversions ---------------------------------------------------------------------------------

TEST(VadConversions, IntegerDownmixTruncatesTowardZero) {
  using quillmar::downmix_to_mono_i16;
  EXPECT_EQ(downmix_to_mono_i16(std::vector<int16_t>{3, -4}, 2), (std::vector<int16_t>{0}));
  EXPECT_EQ(downmix_to_mono_i16(std::vector<int16_t>{32767, 32767, -32768, -32768, 5}, 2),
            (std::vector<int16_t>{32767, -32768, 2}));  // a shorter last group is divided by n too
  EXPECT_EQ(downmix_to_mono_i16(std::vector<int16_t>{1, 2, 3}, 1), (std::vector<int16_t>{1, 2, 3}));
  EXPECT_EQ(downmix_to_mono_i16(std::vector<int16_t>{-7, 0, 0}, 3), (std::vector<int16_t>{-2}));
}

TEST(VadConversions, FloatsToInt16) {
  EXPECT_EQ(quillmar::vad::float_to_i16(std::vector<float>{1.5f, -1.0f, 0.00002f, -2.0f, NAN, 0.5f}),
            (std::vector<int16_t>{32767, -32767, 0, -32768, 0, 16383}));
}

TEST(VadConversions, LinearTo16kTruncates) {
  using quillmar::resample_i16_to_16k;
  EXPECT_EQ(resample_i16_to_16k(std::vector<int16_t>{100, 200}, 8000), (std::vector<int16_t>{100, 150, 200, 100}));
  EXPECT_EQ(resample_i16_to_16k(std::vector<int16_t>{1, 2, 3}, 16000), (std::vector<int16_t>{1, 2, 3}));
  EXPECT_TRUE(resample_i16_to_16k({}, 44100).empty());
  // Truncation toward zero, not rounding: -1 and -2 halfway give -1 (-1.5 truncated).
  EXPECT_EQ(resample_i16_to_16k(std::vector<int16_t>{-1, -2}, 8000), (std::vector<int16_t>{-1, -1, -2, -1}));
  EXPECT_EQ(resample_i16_to_16k(std::vector<int16_t>(48000, 7), 48000).size(), 16000u);
  EXPECT_EQ(resample_i16_to_16k(std::vector<int16_t>(44100, 7), 44100).size(), 16000u);
}

// ---- speech_ratio --------------------------------------------------------------------------------

TEST(SpeechRatio, MissingFileGivesOneAndTheWarning) {
  LogCapture log(quillmar::log::kVad);
  TempDir dir;
  EXPECT_EQ(speech_ratio((dir.path() / "nicht-da.wav").string()), 1.0f);
  EXPECT_EQ(log.text(), "warning VAD konnte WAV nicht lesen (No such file or directory), überspringe Check.\n");
}

TEST(SpeechRatio, NotAWavFileGivesOneAndTheReadersText) {
  LogCapture log(quillmar::log::kVad);
  TempDir dir;
  const fs::path p = dir.path() / "text.wav";
  std::ofstream(p) << "kein WAV";
  EXPECT_EQ(speech_ratio(p.string()), 1.0f);
  EXPECT_EQ(log.text(),
            "warning VAD konnte WAV nicht lesen (Ill-formed WAVE file: no RIFF tag found), überspringe Check.\n");
}

TEST(SpeechRatio, TooShortGivesOneWithoutALine) {
  LogCapture log(quillmar::log::kVad);
  TempDir dir;
  const fs::path a = dir.path() / "short16.wav";
  ASSERT_TRUE(quillmar::test::write_i16_wav(a, 1, 16000, loud_noise(479, 2)));
  EXPECT_EQ(speech_ratio(a.string()), 1.0f);
  const fs::path b = dir.path() / "short48.wav";  // 1439 samples at 48 kHz become 479 at 16 kHz
  ASSERT_TRUE(quillmar::test::write_i16_wav(b, 1, 48000, loud_noise(1439, 3)));
  EXPECT_EQ(speech_ratio(b.string()), 1.0f);
  const fs::path c = dir.path() / "empty.wav";
  ASSERT_TRUE(quillmar::test::write_i16_wav(c, 2, 44100, {}));
  EXPECT_EQ(speech_ratio(c.string()), 1.0f);
  EXPECT_EQ(log.text(), "");
}

TEST(SpeechRatio, ThreeOfTenFrames) {
  LogCapture log(quillmar::log::kVad);
  TempDir dir;
  std::vector<int16_t> s(4800, 0);
  const auto n = loud_noise(1440, 1);
  std::copy(n.begin(), n.end(), s.begin() + 3360);
  s.resize(4800 + 479, 0);  // a rest shorter than a frame is ignored
  const fs::path p = dir.path() / "three.wav";
  ASSERT_TRUE(quillmar::test::write_i16_wav(p, 1, 16000, s));
  EXPECT_FLOAT_EQ(speech_ratio(p.string()), 0.3f);
  EXPECT_EQ(log.text(), "info VAD: 3/10 Frames mit Sprache (30%)\n");
}

TEST(SpeechRatio, OneSecondAt48kHzIs33Frames) {
  LogCapture log(quillmar::log::kVad);
  TempDir dir;
  const fs::path p = dir.path() / "one.wav";
  ASSERT_TRUE(quillmar::test::write_i16_wav(p, 1, 48000, std::vector<int16_t>(48000, 0)));
  EXPECT_EQ(speech_ratio(p.string()), 0.0f);
  EXPECT_EQ(log.text(), "info VAD: 0/33 Frames mit Sprache (0%)\n");
}

TEST(SpeechRatio, DitheredSilenceIsMostlyNotSpeech) {
  TempDir dir;
  const fs::path p = dir.path() / "silence.wav";
  ASSERT_TRUE(quillmar::test::write_i16_wav(p, 1, 16000, dither(16000 * 5, 4)));
  const float r = speech_ratio(p.string());
  EXPECT_LT(r, 0.15f);  // only the detector's start-up frames
}

TEST(SpeechRatio, TwentyFourBitFileYieldsNoSamples) {
  TempDir dir;
  const fs::path in = dir.path() / "noise.wav";
  ASSERT_TRUE(quillmar::test::write_i16_wav(in, 1, 16000, loud_noise(16000, 5)));
  const fs::path p = dir.path() / "noise24.wav";
  ASSERT_TRUE(quillmar::test::sox_convert(in, p, "-b 24"));
  LogCapture log(quillmar::log::kVad);
  EXPECT_EQ(speech_ratio(p.string()), 1.0f);  // no 16-bit samples: fewer than 480
  EXPECT_EQ(log.text(), "");
}

TEST_F(SpeechFixture, GermanSpeechIsMostlySpeech) {
  LogCapture log(quillmar::log::kVad);
  const float r = speech_ratio(speech_.string());
  EXPECT_GT(r, 0.75f);
  EXPECT_LE(r, 1.0f);
  EXPECT_NE(log.text().find("info VAD: "), std::string::npos);
}

TEST_F(SpeechFixture, SameVerdictAcrossRatesChannelsAndFormats) {
  const float base = speech_ratio(speech_.string());
  struct Case {
    const char* name;
    const char* options;
  };
  for (const Case& c :
       {Case{"f48s.wav", "-r 48000 -c 2 -e floating-point -b 32"}, Case{"i44s.wav", "-r 44100 -c 2 -b 16"},
        Case{"i16m.wav", "-r 16000 -c 1 -b 16"}, Case{"f16m.wav", "-r 16000 -c 1 -e floating-point -b 32"},
        Case{"i8q.wav", "-r 8000 -c 4 -b 16"}}) {
    const fs::path p = dir_.path() / c.name;
    ASSERT_TRUE(quillmar::test::sox_convert(speech_, p, c.options)) << c.options;
    const float r = speech_ratio(p.string());
    EXPECT_GT(r, 0.75f) << c.name;
    EXPECT_NEAR(r, base, 0.1f) << c.name;
  }
}

TEST_F(SpeechFixture, SpeechBeatsSilenceOfTheSameLength) {
  // The speech followed by as much silence: about half.
  const fs::path padded = dir_.path() / "padded.wav";
  ASSERT_TRUE(quillmar::test::sox_convert(speech_, padded, "", "pad 0 3"));
  const float with_silence = speech_ratio(padded.string());
  const float speech = speech_ratio(speech_.string());
  EXPECT_LT(with_silence, speech - 0.2f);
  EXPECT_GT(with_silence, 0.2f);
}
