// Table cases of the capture arithmetic and of the tap's helpers; no audio server needed.
#include <gtest/gtest.h>

#include <thread>

#include "capture_support.hpp"
#include "common/test_env.hpp"
#include "coreaudio_faults.hpp"
#include "process_tap/process_tap.hpp"
#include "recorder/mix_pass.hpp"
#include "support/linear_resample.hpp"
#include "support/sample_buffer.hpp"
#include "support/wav_reader.hpp"
#include "wav/downmix.hpp"
#include "wav/wav_writer.hpp"

namespace quillmar {
namespace {

namespace ca = platform::coreaudio;

TEST(IsAvailable, AnswersFromSwVers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"14.4", true},
      {"14.3.1", false},
      {"15.0", true},
      {"13.6.7", false},
      {"14", false},
      {"14.x.4", true},
      {"", false},
      {"  14.4\n", true},
      {"\xC2\xA0"
       "14.5\xE3\x80\x80",
       true},
  };
  for (const auto& [output, want] : cases) {
    test::SwVersStandIn sw(output);
    EXPECT_EQ(process_tap::is_available(), want) << "'" << output << "'";
  }
  test::SwVersStandIn missing("", true);
  EXPECT_FALSE(process_tap::is_available());
}

TEST(Resample, Table) {
  struct Case {
    std::vector<float> in;
    uint32_t from, to;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {{0.0f, 1.0f}, 24000, 48000, {0.0f, 0.5f, 1.0f, 0.5f}},
      {{0.0f, 1.0f, 2.0f, 3.0f}, 48000, 24000, {0.0f, 2.0f}},
  };
  // 24000 to 48000 doubles the length: [0, 1] gives four samples; 48000 to 24000 keeps every other
  // sample: [0, 2].
  for (const auto& c : cases) EXPECT_EQ(resample_linear_f64(c.in, c.from, c.to), c.want);
  // The length scales by to/from and is cut down to a whole number: 10 × 44100 / 48000 = 9.19
  // gives 9.
  EXPECT_EQ(resample_linear_f64(std::vector<float>(10, 0.1f), 48000, 44100).size(), 9u);
}

// Through the pass stop runs: both buffers, the workers, the file.
TEST(Mix, StereoMicGetsTheSameSystemSampleOnBothChannels) {
  test::TempDir tmp;
  // TMPDIR points into the test's directory, since sample buffers may move their data into a
  // temporary file.
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  struct Case {
    std::vector<float> mic;
    uint16_t channels;
    std::vector<float> system;
    std::vector<float> want;
  };
  // In the first case, the system samples scaled by 0.75 (0.3 and 0.6) go onto both channels of
  // each frame: 0.1+0.3, 0.2+0.3, 0.3+0.6, 0.4+0.6 = 0.4, 0.5, 0.9, 1.0.
  const std::vector<Case> cases = {
      {{0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.4f, 0.8f}, {0.4f, 0.5f, 0.9f, 1.0f}},
      {{0.9f}, 1, {0.8f}, {1.0f}},                          // limited
      {{-0.9f}, 1, {-0.8f}, {-1.0f}},                       // limited below
      {{0.1f, 0.2f, 0.3f}, 1, {0.4f}, {0.4f, 0.2f, 0.3f}},  // frames past the system audio get nothing
      {{0.1f}, 1, {0.4f, 0.4f, 0.4f}, {0.4f}},              // system audio past the mic is dropped
      {{-1.5f, 1.5f}, 1, {0.0f}, {-1.0f, 1.0f}},            // limited also where nothing is added
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(n);
    SampleBuffer mic, system;
    mic.append(c.mic);
    system.append(c.system);
    const std::filesystem::path path = tmp.path() / ("mix" + std::to_string(n) + ".wav");
    auto writer = WavWriter::create(path, c.channels, 48000);
    ASSERT_TRUE(writer.ok());
    // The mic buffer with its sample count, channels and rate, then the system buffer with one
    // channel at the same rate, so no resampling takes place.
    const recorder::MixInput input{mic, c.mic.size(), c.channels, 48000, &system, 1, 48000};
    ASSERT_TRUE(recorder::write_mixed_recording(input, writer.value()).ok());
    ASSERT_TRUE(writer.value().finalize().ok());
    auto read = WavReader::open(path);
    ASSERT_TRUE(read.ok()) << read.error();
    const std::vector<int16_t> pcm = read.value().read_i16();
    ASSERT_EQ(pcm.size(), c.want.size());
    // Allows one step of 16-bit rounding.
    for (size_t i = 0; i < pcm.size(); ++i) EXPECT_NEAR(pcm[i], c.want[i] * 32767.0f, 1.0f) << i;
  }
  // A part that starts mid-recording uses the frame index of the whole recording.
  const std::vector<float> mic = {0.0f, 0.0f}, system = {0.0f, 0.4f};
  recorder::LevelSums level;
  std::vector<int16_t> pcm(2);
  // first_index 2 with two channels puts the block at frame 1, so both samples get system[1] ×
  // 0.75 = 0.3; at frame 0 they would get nothing.
  recorder::mix_level_convert(mic, 2, 2, system.data(), 0, system.size(), level, pcm.data());
  for (int16_t v : pcm) EXPECT_NEAR(v, 0.3f * 32767.0f, 1.0f);
}

TEST(Conversion, Table) {
  // Conversion multiplies by 32767 and cuts toward zero: 0.5 gives 16383 and 0.99999 gives 32766.
  // Values below -1 reach -32768, and NaN gives 0.
  const std::vector<std::pair<float, int16_t>> cases = {{1.0f, 32767},     {-1.0f, -32767}, {-1.5f, -32768},
                                                        {0.99999f, 32766}, {0.00001f, 0},   {0.5f, 16383},
                                                        {std::nanf(""), 0}};
  for (const auto& [x, want] : cases) EXPECT_EQ(sample_to_i16(x), want) << x;
}

TEST(Downmix, TrailingGroupIsDividedByN) {
  // Five samples in pairs: (1+2)/2, (3+4)/2, and the lone 5 is still divided by 2, giving 2.5.
  EXPECT_EQ(downmix_to_mono(std::vector<float>{1, 2, 3, 4, 5}, 2), (std::vector<float>{1.5f, 3.5f, 2.5f}));
}

TEST(CfString, RoundTripAndLimits) {
  // Clears faults and the journal left by earlier tests, so that none hits the conversions below.
  test::coreaudio_faults::reset();
  for (size_t bytes : {0u, 1u, 511u}) {
    auto s = process_tap::make_cfstr(std::string(bytes, 'a'));
    ASSERT_TRUE(s.ok());
    auto back = process_tap::cfstring_to_string(s.value().get());
    ASSERT_TRUE(back.ok()) << bytes;
    EXPECT_EQ(back.value().size(), bytes);
  }
  {
    // 510 bytes of 'a' plus a two-byte character: 512 bytes of UTF-8 no longer fit with the zero.
    auto big = process_tap::make_cfstr(std::string(510, 'a') + "\xC3\xA4");
    ASSERT_TRUE(big.ok());
    auto r = process_tap::cfstring_to_string(big.value().get());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "CFString-Konvertierung fehlgeschlagen");

    auto umlaut = process_tap::make_cfstr("Gerät");
    ASSERT_TRUE(umlaut.ok());
    EXPECT_EQ(process_tap::cfstring_to_string(umlaut.value().get()).value(), "Gerät");
  }

  // An embedded zero byte is refused, and the error names its position.
  auto zero = process_tap::make_cfstr(std::string("ab\0c", 4));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Text enthält ein Nullbyte an Position 2");

  // The fault makes CFStringCreateWithCString give null for the text "name" only. The census then
  // shows that the refused call leaves no CF object alive.
  test::coreaudio_faults::inject({.call = "CFStringCreateWithCString", .argument = "name", .null_result = true});
  auto refused = process_tap::make_cfstr("name");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "CFString für 'name' fehlgeschlagen");
  EXPECT_EQ(test::coreaudio_faults::census().cf_objects, 0);
}

// An AudioBufferList with room for two buffers.
struct TwoBufferList {
  ca::UInt32 mNumberBuffers;
  ca::AudioBuffer mBuffers[2];
};

TEST(TapIoProc, GathersBuffersInOrderAndNeverWaits) {
  auto buffer = std::make_shared<SampleBuffer>();
  process_tap::TapContext ctx{buffer};
  float first[2] = {1.0f, 2.0f};
  float second[2] = {3.0f, 4.0f};
  // Each buffer is given as channels, byte size and data; 8 bytes hold two floats.
  TwoBufferList list{2, {{1, 8, first}, {1, 6, second}}};  // 6 bytes: one float and two stray bytes
  const auto* abl = reinterpret_cast<const ca::AudioBufferList*>(&list);

  EXPECT_EQ(process_tap::tap_io_proc(1, nullptr, abl, nullptr, nullptr, nullptr, &ctx), 0);
  // The buffers are appended in order, and only whole floats count, so the two stray bytes are
  // ignored.
  EXPECT_EQ(test::samples_of(*buffer), (std::vector<float>{1.0f, 2.0f, 3.0f}));

  // A null buffer list, a null context, a zero-size buffer, a null data pointer and a buffer
  // smaller than one float all return 0 and add nothing.
  EXPECT_EQ(process_tap::tap_io_proc(1, nullptr, nullptr, nullptr, nullptr, nullptr, &ctx), 0);
  EXPECT_EQ(process_tap::tap_io_proc(1, nullptr, abl, nullptr, nullptr, nullptr, nullptr), 0);
  TwoBufferList empty{2, {{1, 0, first}, {1, 8, nullptr}}};
  EXPECT_EQ(process_tap::tap_io_proc(1, nullptr, reinterpret_cast<const ca::AudioBufferList*>(&empty), nullptr, nullptr,
                                     nullptr, &ctx),
            0);
  TwoBufferList tiny{1, {{1, 3, first}, {}}};
  EXPECT_EQ(process_tap::tap_io_proc(1, nullptr, reinterpret_cast<const ca::AudioBufferList*>(&tiny), nullptr, nullptr,
                                     nullptr, &ctx),
            0);
  EXPECT_EQ(buffer->size(), 3u);

  // With the lock held by another thread the chunk is dropped and the call returns at once.
  auto held = test::SampleBufferProbe::hold_lock(*buffer);
  ca::OSStatus status = -1;
  // join returns only because the call does not wait on the held lock.
  std::thread io([&] { status = process_tap::tap_io_proc(1, nullptr, abl, nullptr, nullptr, nullptr, &ctx); });
  io.join();
  held.unlock();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(buffer->size(), 3u);
}

TEST(SampleBufferLimit, DropsAndCountsBeyondTheLimit) {
  // With a limit of 5, appending 3 and then 4 samples keeps 1 to 5 and counts 6 and 7 as dropped.
  SampleBuffer buffer(5);
  buffer.append(std::vector<float>{1, 2, 3});
  buffer.append(std::vector<float>{4, 5, 6, 7});
  EXPECT_EQ(test::samples_of(buffer), (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(buffer.dropped(), 2u);
  // try_append answers true here although the sample is dropped at the limit; the drop is counted.
  EXPECT_TRUE(buffer.try_append(std::vector<float>{8}));
  EXPECT_EQ(buffer.dropped(), 3u);
  EXPECT_EQ(buffer.size(), 5u);
}

}  // namespace
}  // namespace quillmar
