// Long recordings: the sample buffer's move into an unnamed temporary file, and stop's one-pass
// mixing, which must give exactly what the whole-recording computation gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/sample_buffer.hpp"
#include "common/test_env.hpp"
#include "common/wait.hpp"
#include "recorder/mix_pass.hpp"
#include "recorder/recorder.hpp"
#include "support/linear_resample.hpp"
#include "support/sample_buffer.hpp"
#include "wav/downmix.hpp"
#include "wav/wav_writer.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Consecutive values from `from`, so any reordering, gap or repeat shows up in a comparison.
std::vector<float> ramp(size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

// Waits until the writer has moved `samples` samples into the file.
testing::AssertionResult wait_on_file(const SampleBuffer& b, size_t samples) {
  // Moving samples into the file happens in the background, so this polls for up to 60 seconds.
  return test::wait_until(
      std::to_string(samples) + " samples on file", [&] { return test::SampleBufferProbe::on_file(b) >= samples; },
      std::chrono::seconds(60));
}

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(SampleBufferSpill, KeepsEverySampleInOrderAcrossFileAndMemory) {
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  const std::vector<float> all = ramp(1000);
  {
    // A chunk of 16 samples, so the 1000 samples span many chunks.
    SampleBuffer buffer(SampleBuffer::kMaxSamples, 16);
    // Blocks of odd sizes, some larger than a chunk, from another thread as the audio server does.
    std::thread audio([&] {
      size_t at = 0;
      // Block sizes run 1, 6, 11, …, 36, then 41 % 37 + 5 = 9 and onward, so some blocks are
      // larger than a 16-sample chunk.
      for (size_t step = 1; at < all.size(); step = step % 37 + 5) {
        const size_t n = std::min(step, all.size() - at);
        buffer.append(std::span<const float>(all.data() + at, n));
        at += n;
      }
    });
    audio.join();
    // 960 samples are 60 whole chunks; the rest may still be in memory.
    ASSERT_TRUE(wait_on_file(buffer, 960));
    EXPECT_EQ(buffer.size(), all.size());
    EXPECT_EQ(test::samples_of(buffer), all);
    // Windows that start and end in the file, across its end, and in memory only.
    for (auto [offset, n] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {15, 2}, {950, 50}, {990, 10}, {3, 997}}) {
      std::vector<float> got(n);
      ASSERT_TRUE(buffer.read(offset, got)) << offset;
      EXPECT_EQ(got, std::vector<float>(all.begin() + offset, all.begin() + offset + n)) << offset;
    }
    std::vector<float> past(2);
    // 999 + 2 goes past the 1000 stored samples, so the read must fail.
    EXPECT_FALSE(buffer.read(999, past));
    // The file has no name: nothing of the recording shows in the temporary directory.
    EXPECT_EQ(entries(tmp.path()), 0u);
  }
  // Also nothing is left after the buffer is destroyed.
  EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(SampleBufferSpill, LimitCountsDropsAndWholeFrames) {
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  // With a limit of 40, 30 + 25 keeps 40 samples and drops 15, all from the second append.
  SampleBuffer buffer(40, 16);
  buffer.append(ramp(30));
  EXPECT_TRUE(buffer.try_append(ramp(25, 30.0f)));
  EXPECT_EQ(buffer.size(), 40u);
  EXPECT_EQ(buffer.dropped(), 15u);
  EXPECT_EQ(test::samples_of(buffer), ramp(40));
  // What a 16-bit WAV holds, cut to whole frames.
  EXPECT_EQ(SampleBuffer::whole_frames_limit(1), SampleBuffer::kMaxSamples);
  EXPECT_EQ(SampleBuffer::whole_frames_limit(2) % 2, 0u);
  EXPECT_EQ(SampleBuffer::whole_frames_limit(3) % 3, 0u);
  // The data size at the limit, two bytes per sample plus the header allowance in this sum, still
  // fits a 32-bit field.
  EXPECT_LE(SampleBuffer::kMaxSamples * 2 + 68 - 8, size_t{0xFFFFFFFF});
}

TEST(SampleBufferSpill, WithoutAUsableTemporaryDirectoryEverythingStaysInMemory) {
  test::TempDir tmp;
  // A missing directory makes the temporary file impossible to create. The sleep gives the writer
  // time to try, and still nothing may be on file or dropped.
  test::ScopedEnv env("TMPDIR", (tmp.path() / "missing").string());
  SampleBuffer buffer(SampleBuffer::kMaxSamples, 8);
  const std::vector<float> all = ramp(100);
  buffer.append(all);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  buffer.append(ramp(20, 100.0f));
  EXPECT_EQ(test::SampleBufferProbe::on_file(buffer), 0u);
  EXPECT_EQ(test::samples_of(buffer), ramp(120));
  EXPECT_EQ(buffer.dropped(), 0u);
}

// Values that probe each step of the pass: limits, NaN, infinities, signed zeros, tiny values.
std::vector<float> probe_samples(size_t n, uint32_t seed) {
  // A fixed seed makes every run produce the same values.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.6f, 1.6f);
  const float specials[] = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            0.99999f,
                            -1.5f,
                            1e-8f,
                            -1e-8f,
                            0.5f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            1.0000001f,
                            -0.9999999f};
  std::vector<float> v(n);
  // Every seventh sample is the next special value in turn; the rest are uniform in [-1.6, 1.6],
  // so many lie beyond the limits.
  for (size_t i = 0; i < n; ++i) v[i] = i % 7 == 0 ? specials[(i / 7) % std::size(specials)] : d(rng);
  return v;
}

TEST(StopPass, VectorFormEqualsThePlainFormBitForBit) {
  struct Case {
    uint16_t channels;
    size_t first_index;
    size_t n;
    bool with_system;
    size_t system_count;  // frames with a system value, from the block's first frame
  };
  // Mono, stereo and three channels; blocks starting mid-recording; system audio covering all,
  // part or none of the block; and an empty block.
  const Case cases[] = {
      {1, 0, 65536, false, 0},    {1, 0, 1003, false, 0},       {1, 65536, 999, true, 999}, {1, 0, 1000, true, 37},
      {2, 0, 65536, true, 32768}, {2, 131072, 1001, true, 501}, {2, 0, 998, true, 100},     {2, 0, 77, false, 0},
      {3, 0, 1200, true, 400},    {3, 65536, 1201, true, 12},   {2, 0, 0, true, 0},         {1, 0, 5, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << "ch first " << c.first_index << " n " << c.n);
    const std::vector<float> mic = probe_samples(c.n, static_cast<uint32_t>(c.n + c.channels));
    // The block's first sample index divided by the channel count gives the frame index used for
    // the system samples.
    const size_t first_frame = c.first_index / c.channels;
    const std::vector<float> system = probe_samples(c.system_count + 1, 99);
    const float* sys = c.with_system ? system.data() : nullptr;
    recorder::LevelSums fast, plain;
    // Both start from the same nonzero partial sum, as if earlier blocks had been summed.
    fast.s[1] = plain.s[1] = 0.25;  // sums go on from earlier blocks
    // One extra slot, prefilled with 7 and compared too, so a write past n by only one of the
    // forms shows up as a mismatch.
    std::vector<int16_t> a(c.n + 1, 7), b(c.n + 1, 7);
    recorder::mix_level_convert(mic, c.first_index, c.channels, sys, first_frame, c.system_count, fast, a.data());
    recorder::mix_level_convert_scalar(mic, c.first_index, c.channels, sys, first_frame, c.system_count, plain,
                                       b.data());
    EXPECT_EQ(a, b);
    for (size_t k = 0; k < recorder::LevelSums::kSums; ++k)
      EXPECT_EQ(std::memcmp(&fast.s[k], &plain.s[k], sizeof(double)), 0) << k;
  }
}

// The whole pass of stop on several threads: the file is what one plain pass over the whole
// recording gives, whatever the number of threads; a failing write is reported, not hung on.
TEST(StopPass, ThreadedPassWritesThePlainResultForAnyNumberOfThreads) {
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  // 2^17 × 3 + 4242 = 397458 samples.
  const size_t mic_samples = (size_t{1} << 17) * 3 + 4242;  // three whole blocks and a part
  const std::vector<float> mic_raw = probe_samples(mic_samples, 5);
  // Stereo at 44100 Hz, a little shorter than the mic: 198729 frames × 44100 / 48000 = 182582
  // frames, × 2 − 600 = 364564 samples. The system audio therefore ends before the mic.
  const std::vector<float> system_raw = probe_samples(mic_samples / 2 * 44100 / 48000 * 2 - 600, 6);
  SampleBuffer mic(SampleBuffer::kMaxSamples, 4096), system(SampleBuffer::kMaxSamples, 4096);
  mic.append(mic_raw);
  system.append(system_raw);
  // Waits for all whole 4096-sample chunks (97 × 4096 = 397312) to be on file, so the pass reads
  // mostly from the file.
  ASSERT_TRUE(wait_on_file(mic, mic_samples / 4096 * 4096));

  const std::vector<float> resampled = resample_linear_f64(downmix_to_mono(system_raw, 2), 44100, 48000);
  std::vector<int16_t> want(mic_samples);
  recorder::LevelSums unused;
  // The expected file comes from one plain pass over the whole recording, after downmixing and
  // resampling the whole system track.
  recorder::mix_level_convert_scalar(mic_raw, 0, 2, resampled.data(), 0, resampled.size(), unused, want.data());

  const recorder::MixInput input{mic, mic_samples, 2, 48000, &system, 2, 44100};
  std::vector<double> squares;
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    const fs::path path = tmp.path() / ("t" + std::to_string(threads) + ".wav");
    auto writer = WavWriter::create(path, 2, 48000);
    ASSERT_TRUE(writer.ok());
    auto sum = recorder::write_mixed_recording(input, writer.value(), threads);
    ASSERT_TRUE(sum.ok()) << sum.error();
    ASSERT_TRUE(writer.value().finalize().ok());
    squares.push_back(sum.value());
    // A 44-byte header plus two bytes per sample.
    ASSERT_EQ(fs::file_size(path), 44 + 2 * mic_samples);
    std::vector<int16_t> got(mic_samples);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 44, SEEK_SET);
    EXPECT_EQ(std::fread(got.data(), 2, got.size(), f), got.size());
    std::fclose(f);
    EXPECT_TRUE(got == want);
  }
  // The returned sum must be identical in every bit for 1, 3 and 8 threads.
  EXPECT_EQ(std::memcmp(&squares[0], &squares[1], sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&squares[0], &squares[2], sizeof(double)), 0);

  // /dev/full can be opened, but every write to it fails, so the pass must return an error instead
  // of waiting forever.
  auto full = WavWriter::create("/dev/full", 2, 48000);
  ASSERT_TRUE(full.ok());
  auto failed = recorder::write_mixed_recording(input, full.value(), 4);
  EXPECT_FALSE(failed.ok());
}

TEST(StopPass, PlainFormFollowsTheMixingRules) {
  // Stereo [0.1, 0.2, 0.3, 0.4] with system [0.4, 0.8]; 0.9 + 0.8 limits to 1.0; unmixed -1.5 gives -32768.
  const std::vector<float> mic = {0.1f, 0.2f, 0.3f, 0.4f};
  const std::vector<float> system = {0.4f, 0.8f};
  recorder::LevelSums level;
  std::vector<int16_t> pcm(4);
  recorder::mix_level_convert(mic, 0, 2, system.data(), 0, 2, level, pcm.data());
  // The system sample is scaled by 0.75 before it is added; only the last sum (0.4 + 0.6) passes 1
  // and is limited.
  EXPECT_EQ(pcm, (std::vector<int16_t>{sample_to_i16(0.1f + 0.4f * 0.75f), sample_to_i16(0.2f + 0.4f * 0.75f),
                                       sample_to_i16(0.3f + 0.8f * 0.75f),
                                       sample_to_i16(std::clamp(0.4f + 0.8f * 0.75f, -1.0f, 1.0f))}));
  const std::vector<float> alone = {-1.5f, 1.0f, -1.0f, 0.00001f, 0.99999f};
  std::vector<int16_t> raw(5);
  recorder::LevelSums unmixed;
  recorder::mix_level_convert(alone, 0, 1, nullptr, 0, 0, unmixed, raw.data());
  // The unmixed path still limits and converts: -1.5 gives -32768, and 0.99999 is cut to 32766.
  EXPECT_EQ(raw, (std::vector<int16_t>{-32768, 32767, -32767, 0, 32766}));
  // The level is taken before limiting on the unmixed path.
  EXPECT_DOUBLE_EQ(unmixed.total(), 2.25 + 1.0 + 1.0 + std::pow(double{0.00001f}, 2) + std::pow(double{0.99999f}, 2));
}

TEST(StopPass, SystemSourceEqualsWholeRecordingDownmixAndResampling) {
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  struct Case {
    uint16_t channels;
    uint32_t from, to;
    size_t samples;
  };
  // Upsampling, downsampling, equal rates with and without a downmix, and a ten-sample input.
  for (const Case& c : {Case{2, 44100, 48000, 20001}, Case{1, 48000, 44100, 9000}, Case{3, 48000, 48000, 3001},
                        Case{2, 16000, 48000, 777}, Case{1, 96000, 48000, 10}, Case{2, 48000, 48000, 8193}}) {
    SCOPED_TRACE(testing::Message() << c.channels << "ch " << c.from << "->" << c.to);
    // With 64-sample chunks, all but the last partial chunk moves into the file.
    SampleBuffer buffer(SampleBuffer::kMaxSamples, 64);  // most of it ends up in the file
    const std::vector<float> raw = probe_samples(c.samples, c.from);
    buffer.append(raw);
    ASSERT_TRUE(wait_on_file(buffer, c.samples / 64 * 64));
    const std::vector<float> mono = downmix_to_mono(raw, c.channels);
    // With equal rates, the mono samples are used without resampling.
    const std::vector<float> want = c.from == c.to ? mono : resample_linear_f64(mono, c.from, c.to);
    recorder::SystemMixSource source(buffer, c.channels, c.from, c.to);
    ASSERT_EQ(source.length(), want.size());
    // Windows as stop asks for them, in order, of a size that does not divide the length.
    std::vector<float> got;
    // Windows of 333 samples in increasing order; the last one is shorter.
    for (size_t at = 0; at < want.size(); at += 333) {
      std::vector<float> window(std::min<size_t>(333, want.size() - at));
      ASSERT_TRUE(source.fill(at, window));
      got.insert(got.end(), window.begin(), window.end());
    }
    ASSERT_EQ(got.size(), want.size());
    // The windows must match the whole-track result in every bit, not just approximately.
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace quillmar
