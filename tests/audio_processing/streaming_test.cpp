// The streamed roads of transcription and speech ratio must give exactly what reading the whole file
// gives: the WAV stream against the whole-file reader, the mono stream against the whole-file
// downmix, read_for_whisper and process_for_whisper over a source against the in-memory road,
// speech_ratio against the whole-file conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio_processing/audio_processing.hpp"
#include "audio_processing/audio_processing_detail.hpp"
#include "common/test_env.hpp"
#include "support/linear_resample.hpp"
#include "support/speech_frames.hpp"
#include "support/wav_reader.hpp"
#include "vad/vad.hpp"
#include "wav/downmix.hpp"
#include "wav/mono_stream.hpp"
#include "wav/wav_reader.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// A WAV file of raw sample bytes; `declared` replaces the data chunk's size field when given.
struct RawWav {
  // Format tag written into the fmt chunk; files() uses 1 for integer PCM and 3 for IEEE float.
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 48000;
  uint16_t bits = 16;
  std::vector<uint8_t> data;
  // When set, this value goes into the data chunk's size field instead of data.size(), so the
  // header can claim more bytes than the file holds.
  std::optional<uint32_t> declared;

  // Builds the whole header little-endian in h, then writes it followed by the raw data bytes. The
  // chunk order is RIFF/WAVE, a LIST chunk, fmt and data, so a reader has to skip an unknown
  // chunk, including its pad byte, before it finds fmt.
  void write(const fs::path& path) const {
    std::vector<uint8_t> h;
    h.reserve(64);  // also keeps GCC 12 from a false -Wstringop-overflow on the first insert
    auto u16 = [&](uint16_t v) { h.push_back(v & 0xFF), h.push_back(v >> 8); };
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) h.push_back((v >> (8 * i)) & 0xFF);
    };
    auto tag4 = [&](const char* t) { h.insert(h.end(), t, t + 4); };
    // Bytes per frame: for example 2 channels of 16 bits give 4, and the byte rate then becomes
    // 44100 × 4 = 176400 for the stereo 44.1k case.
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    tag4("RIFF"), u32(static_cast<uint32_t>(36 + data.size())), tag4("WAVE");
    // The LIST chunk declares 3 bytes but 4 are written; the fourth is the pad that puts the next
    // chunk on an even offset.
    tag4("LIST"), u32(3), h.insert(h.end(), {'a', 'b', 'c', 0});  // an odd chunk to skip (padded)
    tag4("fmt "), u32(16), u16(tag), u16(channels), u32(rate), u32(rate * align), u16(align), u16(bits);
    // Without `declared`, the size matches the payload exactly; files() sets it to 0xFFFFFFFF and
    // to 100000 (against 8000 real bytes) to test both kinds of overstatement.
    tag4("data"), u32(declared ? *declared : static_cast<uint32_t>(data.size()));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
};

// Deterministic for a seed: each byte is the low 8 bits of one mt19937 draw, so every run builds
// the same files.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Floats in [-1.2, 1.2] with a few NaNs, as little-endian bytes.
std::vector<uint8_t> float_bytes(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.2f, 1.2f);
  std::vector<uint8_t> v(count * 4);
  for (size_t i = 0; i < count; ++i) {
    // Indices 5, 1006, 2007, … hold NaN, which is why the tests compare float results with memcmp
    // rather than ==, since NaN never equals itself.
    const float x = i % 1001 == 5 ? std::nanf("") : d(rng);
    std::memcpy(&v[4 * i], &x, 4);
  }
  return v;
}

// A signal with speech-like bursts (noise with an envelope) over quiet passages, 16-bit.
std::vector<uint8_t> burst_bytes(size_t count, uint16_t channels, uint32_t rate, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<uint8_t> v(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // i / channels is integer division and gives the frame index, so all channels of one frame
    // share one envelope; stereo at 32000 Hz, i = 64000 → frame 32000 → t = 1.0 s.
    const double t = static_cast<double>(i / channels) / rate;
    // The envelope repeats every 1.3 s, loud (0.3) for the first 0.6 s and quiet (0.002) for the
    // rest; t = 1.0 gives quiet, and t = 1.4 (fmod 0.1) gives loud.
    const double env = std::fmod(t, 1.3) < 0.6 ? 0.3 : 0.002;
    // Clamping before the scale keeps the product inside int16; noise beyond about 3.3 standard
    // deviations at the loud level saturates at ±32767.
    const auto s = static_cast<int16_t>(std::clamp(env * noise(rng), -1.0, 1.0) * 32767.0);
    v[2 * i] = static_cast<uint8_t>(s & 0xFF);
    // High byte after low byte (little-endian); the cast to uint16_t first keeps the shift of a
    // negative sample well defined.
    v[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF);
  }
  return v;
}

struct Named {
  std::string name;
  RawWav wav;
};

// Several sizes end in the middle of a frame: 44100 × 4 + 6 bytes of 16-bit stereo is 44101 frames
// plus one lone sample, 22050 × 2 + 1 bytes of 8-bit stereo leaves half a frame, and 90002 floats
// over 3 channels leave 2 beyond 30000 frames.
std::vector<Named> files() {
  std::vector<Named> f;
  // 96333 bytes: 48166 samples and one stray byte.
  f.push_back({"16-bit mono 48k", {1, 1, 48000, 16, burst_bytes(48000 * 2 + 333, 1, 48000, 1)}});
  f.push_back({"16-bit stereo 44.1k, partial last frame", {1, 2, 44100, 16, random_bytes(44100 * 4 + 6, 2)}});
  f.push_back({"8-bit stereo 22.05k", {1, 2, 22050, 8, random_bytes(22050 * 2 + 1, 3)}});
  f.push_back({"float 3 channels 48k", {3, 3, 48000, 32, float_bytes(3 * 30000 + 2, 4)}});
  f.push_back({"float mono 16k", {3, 1, 16000, 32, float_bytes(20000, 5)}});
  f.push_back({"16-bit mono 16k, tiny", {1, 1, 16000, 16, random_bytes(600, 6)}});
  f.push_back({"24-bit mono (no samples)", {1, 1, 48000, 24, random_bytes(3 * 1000, 7)}});
  RawWav streamed{1, 2, 32000, 16, burst_bytes(32000 * 2 * 3, 2, 32000, 8)};
  streamed.declared = 0xFFFFFFFF;  // written by a streaming writer
  f.push_back({"size field 0xFFFFFFFF", streamed});
  RawWav longer{1, 1, 8000, 16, random_bytes(8000, 9)};
  longer.declared = 100000;  // runs past the end of the file
  f.push_back({"size beyond the file", longer});
  return f;
}

class Streaming : public testing::Test {
 protected:
  test::TempDir dir;
  // Paths come from a running counter, so each case gets its own file in the temporary directory;
  // the name does not enter the path.
  fs::path write(const RawWav& w, const std::string& name) {
    fs::path p = dir.path() / (std::to_string(counter_++) + ".wav");
    w.write(p);
    (void)name;
    return p;
  }

 private:
  int counter_ = 0;
};

// For each file, the whole reader's results are the reference. The stream is read in pieces of 3,
// 1000 and 12288 samples, twice, with a rewind in between.
TEST_F(Streaming, WavStreamDeliversWhatTheWholeReaderDelivers) {
  for (const Named& f : files()) {
    SCOPED_TRACE(f.name);
    const fs::path p = write(f.wav, f.name);
    auto whole = WavReader::open(p);
    ASSERT_TRUE(whole.ok()) << whole.error();
    const std::vector<int16_t> ints = whole.value().read_i16();
    const std::vector<float> floats = whole.value().read_f32();
    for (size_t piece : {size_t{3}, size_t{1000}, size_t{4096 * 3}}) {
      auto stream = WavStream::open(p);
      ASSERT_TRUE(stream.ok());
      EXPECT_EQ(stream.value().spec().channels, whole.value().spec().channels);
      // Compared with the larger of the two whole-read sizes, so the count has to match only one
      // of the two forms.
      EXPECT_EQ(stream.value().samples(), std::max(ints.size(), floats.size()));
      std::vector<int16_t> got_i(piece);
      std::vector<float> got_f(piece);
      std::vector<int16_t> all_i;
      std::vector<float> all_f;
      for (int pass = 0; pass < 2; ++pass) {  // the second pass after rewind
        // Cleared on each pass, so the pass after rewind has to reproduce everything from the
        // start rather than add to the first pass.
        all_i.clear(), all_f.clear();
        while (size_t n = stream.value().read_i16(got_i)) all_i.insert(all_i.end(), got_i.begin(), got_i.begin() + n);
        while (size_t n = stream.value().read_f32(got_f)) all_f.insert(all_f.end(), got_f.begin(), got_f.begin() + n);
        EXPECT_EQ(all_i, ints) << piece;
        ASSERT_EQ(all_f.size(), floats.size()) << piece;
        // The empty check keeps memcmp away from the data pointers of empty vectors; memcmp also
        // lets planted NaNs compare equal bit for bit.
        EXPECT_EQ(floats.empty() ? 0 : std::memcmp(all_f.data(), floats.data(), floats.size() * 4), 0);
        ASSERT_TRUE(stream.value().rewind());
      }
    }
  }
  // Open failures carry the whole reader's texts.
  const fs::path missing = dir.path() / "missing.wav";
  // The error text has to match exactly, both for a missing path and for a file that holds plain
  // text.
  EXPECT_EQ(WavStream::open(missing).error(), WavReader::open(missing).error());
  const fs::path text = dir.path() / "text.wav";
  std::ofstream(text) << "no wave here";
  EXPECT_EQ(WavStream::open(text).error(), WavReader::open(text).error());
}

// The whole file as mono floats, as transcription takes it: converted, downmixed.
std::vector<float> whole_file_mono_f32(const fs::path& p) {
  auto reader = WavReader::open(p);
  const WavSpec spec = reader.value().spec();
  std::vector<float> samples;
  if (spec.format == WavSampleFormat::Int) {
    // Integers are scaled by 1/32767, so 32767 becomes 1.0 and -32768 falls just below -1.0.
    for (int16_t v : reader.value().read_i16()) samples.push_back(static_cast<float>(v) / 32767.0f);
  } else {
    samples = reader.value().read_f32();
  }
  // Downmixing happens only for 2 or more channels; mono passes through unchanged.
  if (spec.channels >= 2) samples = downmix_to_mono(samples, spec.channels);
  return samples;
}

// The whole file as 16-bit mono, as the speech detector takes it.
std::vector<int16_t> whole_file_mono_i16(const fs::path& p) {
  auto reader = WavReader::open(p);
  const WavSpec spec = reader.value().spec();
  // Integer files stay integer through downmix_to_mono_i16. Float files are downmixed as floats
  // first and converted to int16 afterwards.
  if (spec.format == WavSampleFormat::Int) {
    std::vector<int16_t> s = reader.value().read_i16();
    return spec.channels >= 2 ? downmix_to_mono_i16(s, spec.channels) : s;
  }
  std::vector<float> s = reader.value().read_f32();
  if (spec.channels >= 2) s = downmix_to_mono(s, spec.channels);
  return vad::float_to_i16(s);
}

// Every mono sample of the stream, read `piece` at a time.
template <typename T>
std::vector<T> read_mono(WavMonoStream& mono, size_t piece) {
  // Reads until read returns 0; only the first n entries of got are kept each time.
  std::vector<T> all, got(piece);
  while (size_t n = mono.read(std::span<T>(got))) all.insert(all.end(), got.begin(), got.begin() + n);
  return all;
}

TEST_F(Streaming, MonoStreamGivesTheWholeFileMonoInBothForms) {
  for (const Named& f : files()) {
    SCOPED_TRACE(f.name);
    const fs::path p = write(f.wav, f.name);
    const std::vector<float> want_f = whole_file_mono_f32(p);
    const std::vector<int16_t> want_i = whole_file_mono_i16(p);
    // Pieces below, at and beyond the stream's own read size, and one that splits no frame evenly.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{4096 * 2 + 5}}) {
      auto stream = WavStream::open(p);
      ASSERT_TRUE(stream.ok()) << stream.error();
      // The mono stream takes the WavStream by move. After rewind, the same object is read again
      // in int16 form, so both forms are checked from one instance.
      WavMonoStream mono(std::move(stream.value()));
      EXPECT_EQ(mono.size(), want_f.size());
      const std::vector<float> got_f = read_mono<float>(mono, piece);
      ASSERT_EQ(got_f.size(), want_f.size()) << piece;
      EXPECT_EQ(want_f.empty() ? 0 : std::memcmp(got_f.data(), want_f.data(), want_f.size() * 4), 0) << piece;
      ASSERT_TRUE(mono.rewind());
      EXPECT_EQ(read_mono<int16_t>(mono, piece), want_i) << piece;
    }
  }
}

// The former road of transcribe: the whole file, converted, downmixed, resampled.
std::vector<float> whole_file_road(const fs::path& p) {
  // Opens the file a second time only to get its sample rate.
  return process_for_whisper(whole_file_mono_f32(p), WavReader::open(p).value().spec().sample_rate);
}

TEST_F(Streaming, ReadForWhisperEqualsTheWholeFileRoad) {
  for (const Named& f : files()) {
    SCOPED_TRACE(f.name);
    const fs::path p = write(f.wav, f.name);
    const std::vector<float> want = whole_file_road(p);
    auto got = read_for_whisper(p);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got.value().size(), want.size());
    EXPECT_EQ(want.empty() ? 0 : std::memcmp(got.value().data(), want.data(), want.size() * 4), 0);
  }
  // A missing file gives read_for_whisper the same error text as WavReader.
  EXPECT_EQ(read_for_whisper(dir.path() / "missing.wav").error(), WavReader::open(dir.path() / "missing.wav").error());
}

// Mono samples handed out in ragged pieces.
class RaggedSource final : public MonoSource {
 public:
  // Keeps a reference to the vector, so the vector must outlive the source; the tests declare it
  // first.
  explicit RaggedSource(const std::vector<float>& s) : s_(s) {}
  size_t size() const override { return s_.size(); }
  size_t read(std::span<float> out) override {
    // The piece limit depends on position: at 0 it is 1 + 0 = 1, at 1 it is 1 + 7919 % 3001 =
    // 1918, always between 1 and 3001, so pieces never line up with fixed block sizes.
    const size_t n = std::min({out.size(), s_.size() - at_, size_t{1 + (at_ * 7919) % 3001}});
    std::copy_n(s_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }
  bool rewind() override {
    // Rewind only resets the position, so it always succeeds.
    at_ = 0;
    return true;
  }

 private:
  const std::vector<float>& s_;
  size_t at_ = 0;
};

// The MonoSource overload must match the in-memory overload bit for bit at four rates and lengths
// 1, 4096, 20481 and 100000.
TEST(StreamedResampling, SourceGivesTheSameSamplesAsTheWholeInput) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-1, 1);
  for (uint32_t rate : {48000u, 44100u, 16000u, 8000u}) {
    for (size_t n : {size_t{1}, size_t{4096}, size_t{4096 * 5 + 1}, size_t{100000}}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << n);
      std::vector<float> in(n);
      for (auto& x : in) x = d(rng);
      RaggedSource source(in);
      const std::vector<float> want = process_for_whisper(in, rate);
      const std::vector<float> got = process_for_whisper(source, rate);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * 4), 0);
    }
  }
}

TEST(StreamedResampling, FallbackReadsTheSourceAgain) {
  // A resampler that fails on its second block: the whole input goes through resample_linear.
  class FailsSecond final : public audio_processing::BlockResampler {
   public:
    // The first call appends the block's first 10 samples (the block needs at least 10), and the
    // second call fails. Output from before the failure therefore has to be dropped.
    Status process(std::span<const float> block, std::vector<float>& out) override {
      if (++calls_ == 2) return err("kaputt");
      out.insert(out.end(), block.begin(), block.begin() + 10);
      return {};
    }
    size_t output_frames_max() const override { return 4096; }

   private:
    int calls_ = 0;
  };
  std::vector<float> in(4096 * 3 + 5);
  // A ramp 0, 0.01, …, 0.99 that repeats every 100 samples.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 100) / 100.0f;
  RaggedSource source(in);
  // The factory ignores its double argument and returns a new FailsSecond each time.
  const auto got = audio_processing::process_for_whisper_with(source, 44100, [](double) {
    return Result<std::unique_ptr<audio_processing::BlockResampler>>(
        std::unique_ptr<audio_processing::BlockResampler>(std::make_unique<FailsSecond>()));
  });
  // Exact equality with resample_linear over the whole input means none of the first block's 10
  // samples may survive into the result.
  EXPECT_EQ(got, resample_linear(in, 44100));
}

// speech_ratio's former whole-file computation, step by step.
float whole_file_ratio(const fs::path& p) {
  const uint32_t rate = WavReader::open(p).value().spec().sample_rate;
  const std::vector<int16_t> at16k = resample_i16_to_16k(whole_file_mono_i16(p), rate);
  // Input shorter than one detector frame after resampling counts as all speech (1.0); otherwise
  // the ratio is speech frames over all frames, for example 30 of 50 → 0.6.
  if (at16k.size() < vad::kFrameLength) return 1.0f;
  vad::FrameCounts counts;
  EXPECT_TRUE(vad::count_speech_frames(at16k, counts));
  return static_cast<float>(counts.speech) / static_cast<float>(counts.total);
}

TEST_F(Streaming, SpeechRatioEqualsTheWholeFileComputation) {
  std::vector<Named> all = files();
  // Longer burst signals are added so the detector sees both loud and quiet passages across
  // several rates.
  all.push_back({"bursts stereo 44.1k", {1, 2, 44100, 16, burst_bytes(44100 * 2 * 5, 2, 44100, 12)}});
  all.push_back({"bursts mono 8k", {1, 1, 8000, 16, burst_bytes(8000 * 6, 1, 8000, 13)}});
  all.push_back({"bursts 16k", {1, 1, 16000, 16, burst_bytes(16000 * 4 + 479, 1, 16000, 14)}});
  for (const Named& f : all) {
    SCOPED_TRACE(f.name);
    const fs::path p = write(f.wav, f.name);
    // Exact float equality: the streamed ratio has to come out as the same value, not only a close
    // one.
    EXPECT_EQ(speech_ratio(p.string()), whole_file_ratio(p));
  }
}

}  // namespace
}  // namespace quillmar
