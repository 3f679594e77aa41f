// process_for_whisper, resample_linear and the windowed-sinc resampler under them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio_processing/audio_processing.hpp"
#include "audio_processing/audio_processing_detail.hpp"
#include "audio_processing/sinc_resampler.hpp"
#include "common/log.hpp"
#include "common/log_capture.hpp"

using quillmar::process_for_whisper;
using quillmar::resample_linear;
using quillmar::audio_processing::BlockResampler;
using quillmar::audio_processing::kBlockSize;
using quillmar::audio_processing::make_sinc_resampler;
using quillmar::audio_processing::process_for_whisper_with;
using quillmar::audio_processing::SincFixedInResampler;
using quillmar::test::LogCapture;

namespace {

constexpr double kPi = std::numbers::pi;

// Sample i is amplitude times sin(2π·freq·i/rate), starting at phase zero.
std::vector<float> sine(double freq, double amplitude, uint32_t rate, size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * freq * i / rate));
  return s;
}

// Uniform in [-1, 1) from a fixed seed, so each test's input repeats exactly from run to run.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> s(n);
  for (auto& x : s) x = d(rng);
  return s;
}

// RMS over [from, to), which needs from < to <= s.size(). The tests multiply it by √2 because a
// sine of amplitude A has an RMS of A/√2.
double rms(const std::vector<float>& s, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// The resampler's output for whole blocks, fed directly.
std::vector<float> stream(double ratio, const std::vector<float>& in, size_t blocks) {
  // One resampler serves every block, so its history carries across the process calls and all
  // output is appended to one vector.
  auto r = make_sinc_resampler(ratio);
  EXPECT_TRUE(r.ok());
  std::vector<float> out;
  for (size_t b = 0; b < blocks; ++b) {
    std::vector<float> block(kBlockSize, 0.0f);
    // Samples past the end of the input stay zero, which gives the same zero-filled final block
    // that process_for_whisper feeds.
    for (size_t i = 0; i < kBlockSize && b * kBlockSize + i < in.size(); ++i) block[i] = in[b * kBlockSize + i];
    EXPECT_TRUE(r.value()->process(block, out).ok());
  }
  return out;
}

// A plain model of the asynchronous sinc resampler (double arithmetic, no batching), on a table of
// the default parameters, whose cut-off follows the output's Nyquist frequency when downsampling:
// the read position starts half a filter before the first block and advances by 1/ratio per
// output; each output interpolates linearly between the two nearest table points.
std::vector<float> reference_stream(double ratio, const std::vector<float>& in, size_t blocks) {
  // L taps per row and 128 rows per input sample give a table of 32768 floats.
  const long L = 256, factor = 128, chunk = static_cast<long>(kBlockSize);
  // Downsampling from 48 kHz to 16 kHz gives a cut-off of 0.95/3 ≈ 0.317, and upsampling keeps
  // 0.95.
  const float cutoff = ratio >= 1.0 ? 0.95f : 0.95f * static_cast<float>(ratio);
  std::vector<float> table(static_cast<size_t>(L * factor));
  quillmar::audio_processing::build_sinc_table(table.data(), L, factor, cutoff);
  // The buffer holds 2L samples of history followed by one block. Buffer index 2L is input
  // position 0 of the current block, which is why every read adds 2L.
  std::vector<double> buf(static_cast<size_t>(chunk + 2 * L), 0.0);
  // -256/2 is exactly -128.
  double idx = -L / 2;
  // The step in input samples per output: 3 for the ratio 1/3, and 0.5 for the ratio 2.
  const double t = 1.0 / ratio;
  std::vector<float> out;
  for (size_t b = 0; b < blocks; ++b) {
    // The last 2L samples move to the front as history before the new block is written behind
    // them.
    std::copy(buf.begin() + chunk, buf.end(), buf.begin());
    for (long i = 0; i < chunk; ++i) {
      const size_t at = b * kBlockSize + static_cast<size_t>(i);
      buf[static_cast<size_t>(2 * L + i)] = at < in.size() ? in[at] : 0.0;
    }
    // Because idx grows by t before use, idx stays below chunk − L − 1, and the last tap read, at
    // index1 + 3L − 1 + … of the buffer, stays below chunk + 2L. For the ratio 1/3 the bound is
    // 4096 − 257 − 3 = 3836.
    const double end = static_cast<double>(chunk - (L + 1) - static_cast<long>(std::ceil(t)));
    while (idx < end) {
      idx += t;
      const long index = static_cast<long>(std::floor(idx));
      // The row comes from the fractional part times 128. For idx = 10.5 the row is 64 and the
      // next row is 65. For idx = 10.999 the row is 127, so the second point wraps to row 0 of
      // sample 11.
      long sub = static_cast<long>(std::floor((idx - std::floor(idx)) * factor));
      long index1 = index, sub1 = sub + 1;
      if (sub1 >= factor) {
        sub1 -= factor;
        index1 += 1;
      }
      // frac is the position between the two rows, for example 0 for idx = 10.5, because 10.5 ×
      // 128 = 1344 exactly.
      const double frac = idx * factor - std::floor(idx * factor);
      auto dot = [&](long at, long row) {
        double acc = 0.0;
        const float* taps = table.data() + row * L;
        for (long k = 0; k < L; ++k) acc += buf[static_cast<size_t>(at + 2 * L + k)] * taps[static_cast<size_t>(k)];
        return acc;
      };
      const double y0 = dot(index, sub), y1 = dot(index1, sub1);
      out.push_back(static_cast<float>(y0 + frac * (y1 - y0)));
    }
    // The buffer shifts by one block, so idx is rebased to the next block and the fractional
    // position carries over.
    idx -= static_cast<double>(chunk);
  }
  return out;
}

// Fails on call number fail_on_call_, counted from 1, so 0 never fails. A 4096-sample block yields
// ceil(4096/3) = 1366 outputs, each tagged with 100 times the call number so a test can tell which
// call produced it.
class FakeResampler final : public BlockResampler {
 public:
  explicit FakeResampler(int fail_on_call) : fail_on_call_(fail_on_call) {}
  quillmar::Status process(std::span<const float> block, std::vector<float>& out) override {
    ++calls;
    if (calls == fail_on_call_) return quillmar::err("Block " + std::to_string(calls) + " kaputt");
    // Every third sample, plus a marker of the call.
    for (size_t i = 0; i < block.size(); i += 3) out.push_back(block[i] + 100.0f * static_cast<float>(calls));
    return {};
  }
  size_t output_frames_max() const override { return kBlockSize; }
  // Public so a test can read it; it also counts the failing call.
  int calls = 0;

 private:
  int fail_on_call_;
};

}  // namespace

// ---- resample_linear -----------------------------------------------------------------------------

TEST(ResampleLinear, TwoSamplesAt8kHz) {
  // Step 0.5: the last position, 1.5, blends 0.5 with a zero past the end, giving 0.25. The count
  // is 2 × 2 = 4.
  EXPECT_EQ(resample_linear(std::vector<float>{1.0f, 0.5f}, 8000), (std::vector<float>{1.0f, 0.75f, 0.5f, 0.25f}));
}

TEST(ResampleLinear, ThreeSamplesAt48kHzGiveTheFirst) {
  // Step 3: the length 3/3 = 1 leaves only position 0.
  EXPECT_EQ(resample_linear(std::vector<float>{0.3f, -0.7f, 0.9f}, 48000), (std::vector<float>{0.3f}));
}

TEST(ResampleLinear, EmptyAndIdentity) {
  for (uint32_t rate : {8000u, 16000u, 44100u, 48000u}) EXPECT_TRUE(resample_linear({}, rate).empty());
  const auto in = noise(1000, 1);
  // At 16 kHz the input comes back unchanged.
  EXPECT_EQ(resample_linear(in, 16000), in);
}

TEST(ResampleLinear, LengthAndValuesAt44100) {
  const auto in = noise(44100, 2);
  const auto out = resample_linear(in, 44100);
  // The length is the input count divided by the step, truncated.
  ASSERT_EQ(out.size(), static_cast<size_t>(44100.0 / (44100.0 / 16000.0)));
  const double q = 44100.0 / 16000.0;
  for (size_t i : {0ul, 1ul, 777ul, out.size() - 1}) {
    const double p = q * static_cast<double>(i);
    const auto k = static_cast<size_t>(p);
    const float a = in[k], b = k + 1 < in.size() ? in[k + 1] : 0.0f;
    // An exact comparison: the model has to match the double position and the float blend used by
    // the code.
    EXPECT_EQ(out[i], a + (b - a) * static_cast<float>(p - static_cast<double>(k))) << i;
  }
}

TEST(ResampleLinear, RateZeroGivesNothing) { EXPECT_TRUE(resample_linear(noise(10, 3), 0).empty()); }

// ---- process_for_whisper: lengths and identity ---------------------------------------------------

TEST(ProcessForWhisper, EmptyInputWhateverTheRate) {
  LogCapture log(quillmar::log::kAudioProcessing);
  // Even rate 0, which logs a warning when there is data, stays silent on empty input.
  for (uint32_t rate : {0u, 8000u, 16000u, 44100u, 48000u}) EXPECT_TRUE(process_for_whisper({}, rate).empty());
  EXPECT_EQ(log.text(), "");
}

TEST(ProcessForWhisper, At16kHzAnExactCopy) {
  auto in = noise(10000, 4);
  // memcmp compares bits, so the values above 1 and the sign of -0.0 must both survive, which ==
  // would not check for the zero.
  in[5] = 3.5f;  // no clamping
  in[6] = -0.0f;
  const auto out = process_for_whisper(in, 16000);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * sizeof(float)), 0);
}

TEST(ProcessForWhisper, OneSecondGivesAtMost16000) {
  const auto at48 = process_for_whisper(noise(48000, 5), 48000);
  EXPECT_LE(at48.size(), 16000u);
  // At 48 kHz the output lies between 15936 and 16000 samples.
  EXPECT_GE(at48.size(), 16000u - 64u);  // only the resampler's tail is missing
  const auto at44 = process_for_whisper(noise(44100, 6), 44100);
  EXPECT_LE(at44.size(), 16000u);
  EXPECT_GE(at44.size(), 16000u - 64u);
}

TEST(ProcessForWhisper, ShortInputsAreOneZeroFilledBlock) {
  // One sample fills one zero-padded block, and the output is cut to ceil(1/3) = 1.
  EXPECT_EQ(process_for_whisper(std::vector<float>{0.5f}, 48000).size(), 1u);
  EXPECT_EQ(process_for_whisper(noise(100, 7), 48000).size(), 34u);  // ceil(100 / 3)
  // The one block gives 1322 samples (the stream's start), fewer than ceil(4095 / 3) = 1365.
  EXPECT_EQ(process_for_whisper(noise(4095, 8), 48000).size(), 1322u);
  // ceil(362.8) = 363.
  EXPECT_EQ(process_for_whisper(noise(1000, 9), 44100).size(),
            static_cast<size_t>(std::ceil(16000.0 / 44100.0 * 1000.0)));
  // Upsampling: 8 kHz to 16 kHz doubles the count.
  EXPECT_EQ(process_for_whisper(noise(1000, 10), 8000).size(), 2000u);
}

// Three whole blocks need no zero-filling, so the output is the plain stream cut to ceil(ratio·n).
// For example, at 8 kHz, e = 2 × 12288 = 24576.
TEST(ProcessForWhisper, WholeBlocksAreOnlyShortenedByStep7) {
  for (uint32_t rate : {48000u, 44100u, 22050u, 8000u}) {
    const double ratio = 16000.0 / rate;
    const auto in = noise(kBlockSize * 3, 11);
    const auto out = process_for_whisper(in, rate);
    auto expected = stream(ratio, in, 3);
    const auto e = static_cast<size_t>(std::ceil(ratio * static_cast<double>(in.size())));
    // Only cut, never padded.
    if (expected.size() > e) expected.resize(e);
    EXPECT_EQ(out, expected) << rate;
    EXPECT_LE(out.size(), e);
  }
}

TEST(ProcessForWhisper, TheLastPartialBlockKeepsOnlyItsRealPart) {
  for (uint32_t rate : {48000u, 44100u, 8000u}) {
    const double ratio = 16000.0 / rate;
    const size_t rest = 1000;
    const auto in = noise(kBlockSize * 2 + rest, 12);
    const auto out = process_for_whisper(in, rate);
    const auto two = stream(ratio, in, 2);
    const auto three = stream(ratio, in, 3);  // the third block zero-filled
    // From the third, zero-filled block the code keeps at most ceil(ratio × 1000) samples, for
    // example 334 at 48 kHz, and never more than that block produced.
    const size_t keep = std::min(three.size() - two.size(), static_cast<size_t>(std::ceil(ratio * rest)));
    std::vector<float> expected(three.begin(), three.begin() + static_cast<std::ptrdiff_t>(two.size() + keep));
    const auto e = static_cast<size_t>(std::ceil(ratio * static_cast<double>(in.size())));
    if (expected.size() > e) expected.resize(e);
    EXPECT_EQ(out, expected) << rate;
  }
}

// ---- the resampler itself ------------------------------------------------------------------------

TEST(SincResampler, MatchesAPlainModelOverManyBlocks) {
  // Six blocks cross five block boundaries. The ratios cover the step 3, fractional steps such as
  // 16000/12345, a step of 6, and upsampling by 2.
  const auto in = noise(kBlockSize * 6, 13);
  for (double ratio :
       {16000.0 / 48000, 16000.0 / 44100, 16000.0 / 22050, 16000.0 / 96000, 2.0, 16000.0 / 11025, 16000.0 / 12345}) {
    const auto got = stream(ratio, in, 6);
    const auto want = reference_stream(ratio, in, 6);
    ASSERT_EQ(got.size(), want.size()) << ratio;
    double worst = 0.0;
    // The largest absolute difference; 2e-5 leaves room for float arithmetic against the double
    // model.
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    EXPECT_LT(worst, 2e-5) << ratio;
  }
}

// The AVX-512 and the AVX2 kernels sum in the same order: their output is the same, bit for bit
// (on a processor without AVX-512 both sides take the same path).
TEST(SincResampler, VectorPathsGiveTheSameOutput) {
  const auto in = noise(kBlockSize * 4, 17);
  for (double ratio : {16000.0 / 48000, 16000.0 / 44100, 16000.0 / 96000, 2.0}) {
    auto widest = make_sinc_resampler(ratio);
    // Passing false keeps this resampler off the AVX-512 path, while the default takes the widest
    // path.
    auto avx2 = quillmar::audio_processing::make_sinc_resampler_with(ratio, false);
    ASSERT_TRUE(widest.ok() && avx2.ok());
    std::vector<float> a, b;
    for (size_t at = 0; at < in.size(); at += kBlockSize) {
      const std::span<const float> block(in.data() + at, kBlockSize);
      ASSERT_TRUE(widest.value()->process(block, a).ok());
      ASSERT_TRUE(avx2.value()->process(block, b).ok());
    }
    ASSERT_EQ(a.size(), b.size()) << ratio;
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << ratio;
  }
}

TEST(SincResampler, TableRowsSumToOneAndPeakAtTheCentre) {
  auto r = SincFixedInResampler::create(1.0, 2.0, kBlockSize);
  ASSERT_TRUE(r.ok());
  // 256 taps, the length the table below is built with.
  EXPECT_EQ(r.value().sinc_len(), 256u);
  std::vector<float> table(256 * 128);
  quillmar::audio_processing::build_sinc_table(table.data(), 256, 128, 0.95);
  auto row_of = [&](size_t row) { return std::span<const float>(table.data() + row * 256, 256); };
  // Rows 0, 9, …, 126, that is 15 rows; a sum of 1 means a constant input passes through at unit
  // gain.
  for (size_t row = 0; row < 128; row += 9) {
    double sum = 0.0;
    for (float v : row_of(row)) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-3) << row;
  }
  // Row 127 holds the point exactly at the centre (tap 128), the sinc's peak.
  const auto centre = row_of(127);
  const auto peak = std::max_element(centre.begin(), centre.end()) - centre.begin();
  EXPECT_EQ(peak, 128);
}

TEST(SincResampler, RefusesBadSettingsAndBlocks) {
  // Refused: a ratio of zero, a negative ratio, an infinite ratio, a NaN ratio, a second argument
  // of 0.5, and a block length of 0.
  EXPECT_FALSE(SincFixedInResampler::create(0.0, 2.0, kBlockSize).ok());
  EXPECT_FALSE(SincFixedInResampler::create(-1.0, 2.0, kBlockSize).ok());
  EXPECT_FALSE(SincFixedInResampler::create(INFINITY, 2.0, kBlockSize).ok());
  EXPECT_FALSE(SincFixedInResampler::create(NAN, 2.0, kBlockSize).ok());
  EXPECT_FALSE(SincFixedInResampler::create(1.0, 0.5, kBlockSize).ok());
  EXPECT_FALSE(SincFixedInResampler::create(1.0, 2.0, 0).ok());
  auto r = SincFixedInResampler::create(1.0 / 3.0, 2.0, kBlockSize);
  ASSERT_TRUE(r.ok());
  std::vector<float> out;
  // A block of the wrong length is refused with the lengths in the message, and nothing is
  // appended.
  auto st = r.value().process(std::vector<float>(100), out);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Wrong block length: expected 4096 samples, got 100");
  EXPECT_TRUE(out.empty());
}

// ---- signal behaviour ----------------------------------------------------------------------------

TEST(ProcessForWhisper, SineKeepsFrequencyAmplitudeAndPhase48k) {
  const size_t n = 48000 * 2;
  const auto in = sine(1000.0, 0.5, 48000, n);
  const auto out = process_for_whisper(in, 48000);
  // Two seconds at 48 kHz give about 32000 outputs.
  ASSERT_GT(out.size(), 31000u);
  // Output n stands for input time 3(n+1) - 1 + 1/128 (the start-up position of the stream; no
  // delay compensation).
  double worst = 0.0;
  for (size_t i = 100; i + 100 < out.size(); ++i) {
    // For i = 100, t = 3·101 − 1 + 1/128 ≈ 302.008 input samples. Skipping 100 outputs at each end
    // leaves out the stream's start and tail.
    const double t = 3.0 * static_cast<double>(i + 1) - 1.0 + 1.0 / 128.0;
    const double want = 0.5 * std::sin(2.0 * kPi * 1000.0 * t / 48000.0);
    worst = std::max(worst, std::fabs(out[i] - want));
  }
  EXPECT_LT(worst, 1e-3);
  // Amplitude from the RMS, within 0.2%.
  EXPECT_NEAR(rms(out, 1000, 31000) * std::sqrt(2.0), 0.5, 0.5 * 0.002);
  // Zero crossings upward over 30000 samples at 16 kHz: 1875 periods of 1 kHz.
  int ups = 0;
  // 30000 outputs at 16 kHz are 1.875 s, which is 1875 periods of 1 kHz.
  for (size_t i = 1001; i < 31000; ++i) ups += (out[i - 1] < 0.0f && out[i] >= 0.0f) ? 1 : 0;
  EXPECT_NEAR(ups, 1875, 1);
}

TEST(ProcessForWhisper, SineAmplitudeAtOtherRates) {
  for (uint32_t rate : {44100u, 22050u, 32000u, 8000u, 11025u}) {
    // Two seconds at each rate, covering downsampling (44.1, 32 and 22.05 kHz) and upsampling (8
    // and 11.025 kHz).
    const auto in = sine(440.0, 0.6, rate, rate * 2);
    const auto out = process_for_whisper(in, rate);
    ASSERT_GT(out.size(), 30000u) << rate;
    EXPECT_NEAR(rms(out, 2000, 30000) * std::sqrt(2.0), 0.6, 0.6 * 0.003) << rate;
  }
}

TEST(ProcessForWhisper, PassbandIsFlat) {
  // All four tones lie below the cut-off of 0.95 × 8000 = 7600 Hz and must keep their amplitude
  // within 1%.
  for (double f : {100.0, 2000.0, 5000.0, 6500.0}) {
    const auto out = process_for_whisper(sine(f, 0.5, 48000, 96000), 48000);
    EXPECT_NEAR(rms(out, 2000, 30000) * std::sqrt(2.0), 0.5, 0.5 * 0.01) << f;
  }
}

TEST(ProcessForWhisper, TonesAbove8kHzDoNotAlias) {
  // Relative level of what is left of a 0.5 tone, in dB.
  auto level = [](double f) {
    const auto out = process_for_whisper(sine(f, 0.5, 48000, 96000), 48000);
    EXPECT_GT(out.size(), 31000u);
    // For example, a leftover amplitude of 5e-7 gives 20·log10(1e-6) = −120 dB.
    return 20.0 * std::log10(rms(out, 2000, 30000) * std::sqrt(2.0) / 0.5);
  };
  // Above the transition band (cut-off 0.95 x 8 kHz) the stop band is at the float noise floor.
  for (double f : {9000.0, 10000.0, 12000.0, 15000.0, 20000.0, 23000.0}) EXPECT_LT(level(f), -120.0) << f;
  // 8.5 kHz lies at the far end of the transition band.
  EXPECT_LT(level(8500.0), -60.0);
}

// ---- failure paths -------------------------------------------------------------------------------

TEST(ProcessForWhisper, CreationFailureFallsBackToLinear) {
  LogCapture log(quillmar::log::kAudioProcessing);
  const auto in = noise(10000, 14);
  // The factory receives the ratio. When it fails, the whole input goes through linear
  // interpolation and one warning logs the factory's error text.
  const auto out = process_for_whisper_with(in, 44100, [](double) -> quillmar::Result<std::unique_ptr<BlockResampler>> {
    return quillmar::err("kein Speicher");
  });
  EXPECT_EQ(out, resample_linear(in, 44100));
  EXPECT_EQ(log.text(),
            "warning Sinc-Resampler init fehlgeschlagen (kein Speicher), verwende lineare Interpolation.\n");
}

TEST(ProcessForWhisper, BlockFailureFallsBackToLinearAndDropsEarlierOutput) {
  LogCapture log(quillmar::log::kAudioProcessing);
  const auto in = noise(kBlockSize * 3 + 5, 15);
  // Counts factory calls, to show that a failure leads to no second resampler.
  int created = 0;
  const auto out = process_for_whisper_with(in, 48000,
                                            [&](double ratio) -> quillmar::Result<std::unique_ptr<BlockResampler>> {
                                              // 16000/48000.
                                              EXPECT_DOUBLE_EQ(ratio, 1.0 / 3.0);
                                              ++created;
                                              // The failure on the second block discards the first
                                              // block's output, and the whole input is then
                                              // resampled linearly.
                                              return std::unique_ptr<BlockResampler>(
                                                  std::make_unique<FakeResampler>(2));
                                            });
  EXPECT_EQ(out, resample_linear(in, 48000));
  EXPECT_EQ(created, 1);
  EXPECT_EQ(log.text(), "warning Sinc-Resampler Chunk-Fehler (Block 2 kaputt), verwende lineare Interpolation.\n");
}

TEST(ProcessForWhisper, FinalBlockFailureKeepsTheCompleteBlocksSilently) {
  LogCapture log(quillmar::log::kAudioProcessing);
  const auto in = noise(kBlockSize * 2 + 10, 16);
  const auto out = process_for_whisper_with(in, 48000,
                                            [&](double) -> quillmar::Result<std::unique_ptr<BlockResampler>> {
                                              // Failing on the third call, which is the
                                              // zero-filled last block, keeps the two complete
                                              // blocks with no fallback and no warning, unlike a
                                              // failure on an earlier block.
                                              return std::unique_ptr<BlockResampler>(
                                                  std::make_unique<FakeResampler>(3));
                                            });
  // Two complete blocks of 1366 samples each (every third sample), nothing from the third call.
  ASSERT_EQ(out.size(), 2u * 1366u);
  // Call 1 adds 100 and call 2 adds 200, which shows where each block's output begins.
  EXPECT_EQ(out[0], in[0] + 100.0f);
  EXPECT_EQ(out[1366], in[kBlockSize] + 200.0f);
  EXPECT_EQ(log.text(), "");
}

TEST(ProcessForWhisper, TailKeptAndCutAsStepsSixAndSeven) {
  // One block plus 7 samples with a resampler that never fails. The second call yields 1366
  // samples, step 6 keeps 3 of them, and step 7 cuts the total from 1369 to 1368.
  const auto in = noise(kBlockSize + 7, 17);
  const auto out = process_for_whisper_with(in, 48000,
                                            [&](double) -> quillmar::Result<std::unique_ptr<BlockResampler>> {
                                              return std::unique_ptr<BlockResampler>(
                                                  std::make_unique<FakeResampler>(0));
                                            });
  // Step 6 kept ceil(7 / 3) = 3 samples of the zero-filled block; step 7 then cut to ceil(4103 / 3).
  ASSERT_EQ(out.size(), std::min<size_t>(1366 + 3, 1368));
  EXPECT_EQ(out[1366], in[kBlockSize] + 200.0f);
  // Output 1367 is the second block's sample 3, because the fake takes every third sample.
  EXPECT_EQ(out[1367], in[kBlockSize + 3] + 200.0f);
}

TEST(ProcessForWhisper, ZeroFilledLastBlockContent) {
  const auto in = noise(kBlockSize + 7, 18);
  std::vector<std::vector<float>> blocks;
  // Records each block it is handed and produces no output.
  class Recorder final : public BlockResampler {
   public:
    explicit Recorder(std::vector<std::vector<float>>& b) : b_(b) {}
    quillmar::Status process(std::span<const float> block, std::vector<float>&) override {
      b_.emplace_back(block.begin(), block.end());
      return {};
    }
    size_t output_frames_max() const override { return 0; }

   private:
    std::vector<std::vector<float>>& b_;
  };
  const auto out = process_for_whisper_with(in, 48000,
                                            [&](double) -> quillmar::Result<std::unique_ptr<BlockResampler>> {
                                              return std::unique_ptr<BlockResampler>(
                                                  std::make_unique<Recorder>(blocks));
                                            });
  // No output and no error, so there is no fallback either.
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(blocks[0].size(), kBlockSize);
  ASSERT_EQ(blocks[1].size(), kBlockSize);
  EXPECT_TRUE(std::equal(blocks[0].begin(), blocks[0].end(), in.begin()));
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(blocks[1][i], in[kBlockSize + i]);
  // The 7 real samples are followed by zeros up to the end of the block.
  for (size_t i = 7; i < kBlockSize; ++i) ASSERT_EQ(blocks[1][i], 0.0f) << i;
}

TEST(ProcessForWhisper, NormalRunLogsNothingAndRateZeroFallsBack) {
  LogCapture log(quillmar::log::kAudioProcessing);
  (void)process_for_whisper(noise(20000, 19), 44100);
  EXPECT_EQ(log.text(), "");
  // A rate of 0 (never passed by the callers): the resampler refuses the ratio; linear gives nothing.
  EXPECT_TRUE(process_for_whisper(noise(100, 20), 0).empty());
  // 16000/0 is infinite, so creation is refused as in RefusesBadSettingsAndBlocks. The warning
  // names inf, and the linear fallback returns nothing for rate 0.
  EXPECT_NE(log.text().find("Sinc-Resampler init fehlgeschlagen (Invalid resample ratio: inf)"), std::string::npos);
}
