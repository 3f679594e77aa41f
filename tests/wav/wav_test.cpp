// The recording WAV layout, the sample conversion, downmix_to_mono and the WAV reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/test_env.hpp"
#include "support/wav_reader.hpp"
#include "wav/downmix.hpp"
#include "wav/wav_writer.hpp"

namespace fs = std::filesystem;
using quillmar::WavReader;
using quillmar::WavSampleFormat;
using quillmar::WavWriter;

namespace {

std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void spit(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
std::string tag(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// Small builder for hand-made WAV files.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& s(const char* t) {
    b.insert(b.end(), t, t + std::strlen(t));
    return *this;
  }
  Bytes& w16(uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
    return *this;
  }
  Bytes& w32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
    return *this;
  }
  Bytes& raw(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
};

// fmt chunk body (16 bytes) for the given tag / channels / rate / bits.
Bytes fmt16(uint16_t tag_, uint16_t ch, uint32_t rate, uint16_t bits) {
  Bytes f;
  const uint16_t align = static_cast<uint16_t>(ch * ((bits + 7) / 8));
  f.s("fmt ").w32(16).w16(tag_).w16(ch).w32(rate).w32(rate * align).w16(align).w16(bits);
  return f;
}
std::vector<uint8_t> riff(const std::vector<Bytes>& chunks) {
  Bytes body;
  body.s("WAVE");
  for (const auto& c : chunks) body.b.insert(body.b.end(), c.b.begin(), c.b.end());
  Bytes all;
  all.s("RIFF").w32(static_cast<uint32_t>(body.b.size()));
  all.b.insert(all.b.end(), body.b.begin(), body.b.end());
  return all.b;
}
Bytes data(std::vector<uint8_t> payload) {
  Bytes d;
  d.s("data").w32(static_cast<uint32_t>(payload.size()));
  d.b.insert(d.b.end(), payload.begin(), payload.end());
  if (payload.size() & 1) d.b.push_back(0);
  return d;
}

const uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

TEST(SampleToI16, ConversionTable) {
  using quillmar::sample_to_i16;
  EXPECT_EQ(sample_to_i16(1.0f), 32767);
  EXPECT_EQ(sample_to_i16(-1.0f), -32767);
  EXPECT_EQ(sample_to_i16(-1.5f), -32768);
  EXPECT_EQ(sample_to_i16(1.5f), 32767);
  EXPECT_EQ(sample_to_i16(0.99999f), 32766);
  EXPECT_EQ(sample_to_i16(0.00001f), 0);
  EXPECT_EQ(sample_to_i16(-0.00001f), 0);
  EXPECT_EQ(sample_to_i16(0.5f), 16383);
  EXPECT_EQ(sample_to_i16(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(sample_to_i16(std::numeric_limits<float>::infinity()), 32767);
  EXPECT_EQ(sample_to_i16(-std::numeric_limits<float>::infinity()), -32768);
}

TEST(Downmix, TableCase) {
  const std::vector<float> in = {1, 2, 3, 4, 5};
  EXPECT_EQ(quillmar::downmix_to_mono(in, 2), (std::vector<float>{1.5f, 3.5f, 2.5f}));
}

TEST(Downmix, MonoAndEmptyAndThreeChannels) {
  const std::vector<float> in = {0.25f, -0.5f, 1.0f};
  EXPECT_EQ(quillmar::downmix_to_mono(in, 1), in);
  EXPECT_TRUE(quillmar::downmix_to_mono(std::vector<float>{}, 2).empty());
  EXPECT_EQ(quillmar::downmix_to_mono(std::vector<float>{3, 3, 3, 1}, 3), (std::vector<float>{3.0f, 1.0f / 3.0f}));
}

TEST(WavWriter, CanonicalHeaderMono) {
  quillmar::test::TempDir dir;
  const fs::path p = dir.path() / "mono.wav";
  auto w = WavWriter::create(p, 1, 48000);
  ASSERT_TRUE(w.ok()) << w.error();
  const std::vector<int16_t> s = {0, 1, -1, 32767, -32768};
  ASSERT_TRUE(w.value().write_samples(s.data(), s.size()).ok());
  const int16_t last = 0x1234;
  ASSERT_TRUE(w.value().write_samples(&last, 1).ok());
  ASSERT_TRUE(w.value().finalize().ok());

  const auto b = slurp(p);
  ASSERT_EQ(b.size(), 44u + 12u);
  EXPECT_EQ(tag(b, 0), "RIFF");
  EXPECT_EQ(u32(b, 4), 12u + 36u);
  EXPECT_EQ(tag(b, 8), "WAVE");
  EXPECT_EQ(tag(b, 12), "fmt ");
  EXPECT_EQ(u32(b, 16), 16u);
  EXPECT_EQ(u16(b, 20), 1u);
  EXPECT_EQ(u16(b, 22), 1u);
  EXPECT_EQ(u32(b, 24), 48000u);
  EXPECT_EQ(u32(b, 28), 96000u);
  EXPECT_EQ(u16(b, 32), 2u);
  EXPECT_EQ(u16(b, 34), 16u);
  EXPECT_EQ(tag(b, 36), "data");
  EXPECT_EQ(u32(b, 40), 12u);
  const std::vector<uint8_t> payload(b.begin() + 44, b.end());
  EXPECT_EQ(payload, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80, 0x34, 0x12}));
}

TEST(WavWriter, CanonicalHeaderStereoExactBytes) {
  quillmar::test::TempDir dir;
  const fs::path p = dir.path() / "stereo.wav";
  auto w = WavWriter::create(p, 2, 44100);
  ASSERT_TRUE(w.ok());
  const std::vector<int16_t> s = {1, 2, 3, 4};
  ASSERT_TRUE(w.value().write_samples(s.data(), s.size()).ok());
  ASSERT_TRUE(w.value().finalize().ok());
  const auto b = slurp(p);
  Bytes want;
  want.s("RIFF")
      .w32(44)
      .s("WAVE")
      .s("fmt ")
      .w32(16)
      .w16(1)
      .w16(2)
      .w32(44100)
      .w32(176400)
      .w16(4)
      .w16(16)
      .s("data")
      .w32(8)
      .w16(1)
      .w16(2)
      .w16(3)
      .w16(4);
  EXPECT_EQ(b, want.b);
}

TEST(WavWriter, ExtensibleHeaderExactBytes) {
  for (uint16_t ch : {3, 6, 18, 20}) {
    quillmar::test::TempDir dir;
    const fs::path p = dir.path() / "multi.wav";
    auto w = WavWriter::create(p, ch, 16000);
    ASSERT_TRUE(w.ok());
    std::vector<int16_t> s(ch, 7);
    ASSERT_TRUE(w.value().write_samples(s.data(), s.size()).ok());
    ASSERT_TRUE(w.value().finalize().ok());
    const auto b = slurp(p);
    const uint32_t bytes = 2u * ch;
    const uint32_t mask = (1u << (ch < 18 ? ch : 18)) - 1u;
    Bytes want;
    want.s("RIFF")
        .w32(bytes + 60)
        .s("WAVE")
        .s("fmt ")
        .w32(40)
        .w16(0xFFFE)
        .w16(ch)
        .w32(16000)
        .w32(16000u * 2u * ch)
        .w16(static_cast<uint16_t>(2 * ch))
        .w16(16)
        .w16(22)
        .w16(16)
        .w32(mask);
    want.b.insert(want.b.end(), kPcmGuid, kPcmGuid + 16);
    want.s("data").w32(bytes);
    for (int i = 0; i < ch; ++i) want.w16(7);
    ASSERT_EQ(b.size(), 68u + bytes) << ch;
    EXPECT_EQ(b, want.b) << ch;
  }
}

TEST(WavWriter, EmptyFileAndTruncatesExisting) {
  quillmar::test::TempDir dir;
  const fs::path p = dir.path() / "empty.wav";
  spit(p, std::vector<uint8_t>(1000, 0xAB));
  auto w = WavWriter::create(p, 1, 16000);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.value().finalize().ok());
  const auto b = slurp(p);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(u32(b, 4), 36u);
  EXPECT_EQ(u32(b, 40), 0u);
  EXPECT_FALSE(w.value().finalize().ok());
  const int16_t one = 1;
  EXPECT_FALSE(w.value().write_samples(&one, 1).ok());
}

TEST(WavWriter, CreateFailureGivesIoText) {
  auto w = WavWriter::create("/nonexistent-dir-quillmar/x.wav", 1, 16000);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "No such file or directory");
}

TEST(WavReader, RoundTripMonoAndMulti) {
  for (uint16_t ch : {1, 2, 3, 8}) {
    quillmar::test::TempDir dir;
    const fs::path p = dir.path() / "rt.wav";
    std::vector<int16_t> s;
    for (int i = 0; i < 1000 * ch; ++i) s.push_back(static_cast<int16_t>(i * 37 - 20000));
    {
      auto w = WavWriter::create(p, ch, 22050);
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE(w.value().write_samples(s.data(), s.size()).ok());
      ASSERT_TRUE(w.value().finalize().ok());
    }
    auto r = WavReader::open(p);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().spec().channels, ch);
    EXPECT_EQ(r.value().spec().sample_rate, 22050u);
    EXPECT_EQ(r.value().spec().bits_per_sample, 16);
    EXPECT_EQ(r.value().spec().format, WavSampleFormat::Int);
    EXPECT_EQ(r.value().read_i16(), s);
    EXPECT_TRUE(r.value().read_f32().empty());  // integer samples are not delivered as floats
  }
}

TEST(WavReader, FloatFileSkipsUnknownAndOddChunks) {
  quillmar::test::TempDir dir;
  const fs::path p = dir.path() / "f.wav";
  const std::vector<float> values = {0.5f, -1.0f, 1.5f, 0.00002f};
  std::vector<uint8_t> payload(values.size() * 4);
  std::memcpy(payload.data(), values.data(), payload.size());
  Bytes odd;
  odd.s("LIST").w32(3).raw({1, 2, 3, 0});  // odd size, padded
  Bytes junk;
  junk.s("junk").w32(4).raw({9, 9, 9, 9});
  spit(p, riff({junk, fmt16(3, 2, 48000, 32), odd, data(payload)}));
  auto r = WavReader::open(p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().spec().format, WavSampleFormat::Float);
  EXPECT_EQ(r.value().spec().channels, 2);
  EXPECT_EQ(r.value().read_f32(), values);
  EXPECT_TRUE(r.value().read_i16().empty());
}

TEST(WavReader, ExtensiblePcmAndFloat) {
  quillmar::test::TempDir dir;
  const fs::path p = dir.path() / "x.wav";
  auto extensible = [](uint16_t sub, uint16_t bits) {
    Bytes f;
    const uint16_t align = static_cast<uint16_t>(2 * bits / 8);
    f.s("fmt ").w32(40).w16(0xFFFE).w16(2).w32(8000).w32(8000u * align).w16(align).w16(bits).w16(22).w16(bits).w32(3);
    uint8_t guid[16];
    std::memcpy(guid, kPcmGuid, 16);
    guid[0] = static_cast<uint8_t>(sub);
    f.b.insert(f.b.end(), guid, guid + 16);
    return f;
  };
  spit(p, riff({extensible(1, 16), data({1, 0, 2, 0, 0xFF, 0xFF, 4, 0})}));
  auto r = WavReader::open(p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().read_i16(), (std::vector<int16_t>{1, 2, -1, 4}));

  std::vector<uint8_t> fl(8);
  const float two[2] = {0.25f, -0.75f};
  std::memcpy(fl.data(), two, 8);
  spit(p, riff({extensible(3, 32), data(fl)}));
  auto rf = WavReader::open(p);
  ASSERT_TRUE(rf.ok()) << rf.error();
  EXPECT_EQ(rf.value().spec().format, WavSampleFormat::Float);
  EXPECT_EQ(rf.value().read_f32(), (std::vector<float>{0.25f, -0.75f}));

  spit(p, riff({extensible(2, 16), data({0, 0, 0, 0})}));  // ADPCM sub-format
  auto ru = WavReader::open(p);
  ASSERT_FALSE(ru.ok());
  EXPECT_EQ(ru.error(), "The wave format of the file is not supported.");
}

TEST(WavReader, WiderAndNarrowerIntegerSamples) {
  quillmar::test::TempDir dir;
  const fs::path p = dir.path() / "w.wav";
  // 24-bit opens, but no sample can be delivered as 16 bits (such a file yields no samples at all).
  spit(p, riff({fmt16(1, 1, 16000, 24), data({1, 2, 3, 4, 5, 6})}));
  auto r24 = WavReader::open(p);
  ASSERT_TRUE(r24.ok()) << r24.error();
  EXPECT_EQ(r24.value().spec().bits_per_sample, 24);
  EXPECT_TRUE(r24.value().read_i16().empty());
  EXPECT_TRUE(r24.value().read_f32().empty());
  // 32-bit integers: likewise.
  spit(p, riff({fmt16(1, 1, 16000, 32), data({1, 2, 3, 4})}));
  auto r32 = WavReader::open(p);
  ASSERT_TRUE(r32.ok()) << r32.error();
  EXPECT_TRUE(r32.value().read_i16().empty());
  // 8-bit unsigned samples widen losslessly to 16 bits (offset 128 removed, no scaling).
  spit(p, riff({fmt16(1, 1, 16000, 8), data({0, 128, 255})}));
  auto r8 = WavReader::open(p);
  ASSERT_TRUE(r8.ok()) << r8.error();
  EXPECT_EQ(r8.value().read_i16(), (std::vector<int16_t>{-128, 0, 127}));
}

TEST(WavReader, UnsupportedEncodings) {
  quillmar::test::TempDir dir;
  const fs::path p = dir.path() / "u.wav";
  const std::string kUnsupported = "The wave format of the file is not supported.";
  for (auto [fmt_tag, bits] :
       std::vector<std::pair<uint16_t, uint16_t>>{{2, 16}, {6, 8}, {7, 8}, {0x55, 16}, {3, 64}, {1, 40}}) {
    spit(p, riff({fmt16(fmt_tag, 1, 16000, bits), data(std::vector<uint8_t>(bits / 8 * 2, 0))}));
    auto r = WavReader::open(p);
    ASSERT_FALSE(r.ok()) << fmt_tag << "/" << bits;
    EXPECT_EQ(r.error(), kUnsupported) << fmt_tag << "/" << bits;
  }
}

TEST(WavReader, IllFormedFiles) {
  quillmar::test::TempDir dir;
  const fs::path p = dir.path() / "bad.wav";
  auto expect_ill = [&](const std::vector<uint8_t>& bytes, const std::string& detail) {
    spit(p, bytes);
    auto r = WavReader::open(p);
    ASSERT_FALSE(r.ok()) << detail;
    EXPECT_EQ(r.error(), "Ill-formed WAVE file: " + detail);
  };
  expect_ill({}, "no RIFF tag found");
  expect_ill({'R', 'I'}, "no RIFF tag found");
  Bytes rifx;
  rifx.s("RIFX").w32(4).s("WAVE");
  expect_ill(rifx.b, "no RIFF tag found");
  expect_ill({'R', 'I', 'F', 'F', 4, 0}, "file ends inside the RIFF header");
  Bytes avi;
  avi.s("RIFF").w32(4).s("AVI ");
  expect_ill(avi.b, "no WAVE tag found");
  expect_ill(riff({}), "no fmt chunk found");
  expect_ill(riff({fmt16(1, 1, 16000, 16)}), "no data chunk found");
  expect_ill(riff({data({0, 0})}), "data chunk before the fmt chunk");
  expect_ill(riff({fmt16(1, 0, 16000, 16), data({})}), "file contains zero channels");
  Bytes bad_rate = fmt16(1, 1, 16000, 16);
  bad_rate.b[16] = 0x11;  // byte rate no longer rate x block align
  expect_ill(riff({bad_rate, data({})}), "inconsistent fmt chunk");
  Bytes shortfmt;
  shortfmt.s("fmt ").w32(8).w16(1).w16(1).w32(16000);
  expect_ill(riff({shortfmt, data({})}), "fmt chunk is shorter than 16 bytes");

  // Cut inside the fmt chunk.
  auto whole = riff({fmt16(1, 1, 16000, 16), data({1, 0, 2, 0})});
  expect_ill(std::vector<uint8_t>(whole.begin(), whole.begin() + 20), "file ends inside the fmt chunk");
  // Cut inside a chunk header after fmt.
  expect_ill(std::vector<uint8_t>(whole.begin(), whole.begin() + 40), "no data chunk found");
}

TEST(WavReader, TruncatedDataGivesTheWholeSamplesPresent) {
  quillmar::test::TempDir dir;
  const fs::path p = dir.path() / "cut.wav";
  auto whole = riff({fmt16(1, 2, 16000, 16), data({1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0})});
  spit(p, std::vector<uint8_t>(whole.begin(), whole.end() - 5));  // 7 of 12 data bytes left
  auto r = WavReader::open(p);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().read_i16(), (std::vector<int16_t>{1, 2}));  // whole frames only
}

TEST(WavReader, MissingFileAndDirectoryGiveSystemText) {
  auto r = WavReader::open("/nonexistent-quillmar/none.wav");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::strerror(ENOENT));
  quillmar::test::TempDir dir;
  auto d = WavReader::open(dir.path());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), std::strerror(EISDIR));
}
