/*
 * Parses a RIFF/WAVE header and then streams sample data from the file. open runs parse_header,
 * which walks the chunks, checks the fmt chunk and stops at the first byte of the data chunk; open
 * then records that position and trims the stated data size to the file's length and to whole
 * frames. read_i16 and read_f32 both go through read_bytes, which reads whole frames into bytes_
 * and counts down left_; the decoders then turn the little-endian bytes into samples. rewind seeks
 * back to the recorded start and restores left_.
 */
#include "wav/wav_reader.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace quillmar {
namespace {

constexpr uint16_t kFormatPcm = 0x0001;
constexpr uint16_t kFormatIeeeFloat = 0x0003;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// The tail shared by the standard sub-format GUIDs: {XXXXXXXX-0000-0010-8000-00AA00389B71}.
constexpr std::array<uint8_t, 14> kGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

Error ill_formed(const char* reason) { return err(std::string("Ill-formed WAVE file: ") + reason); }
Error unsupported() { return err("The wave format of the file is not supported."); }

// Little-endian values are assembled byte by byte, so the result does not depend on the host's
// byte order.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly n bytes; false at the end of the file. Errors of the stream are reported by the caller.
bool read_exact(std::FILE* f, uint8_t* out, size_t n) { return std::fread(out, 1, n, f) == n; }

bool skip(std::FILE* f, uint64_t n) {
  // Seek in steps that fit a long; a seek past the end succeeds, so check the position afterwards.
  while (n > 0) {
    // Steps of at most 2^30 bytes keep each offset within a long even where long is 32 bits; a
    // chunk of 3 GiB takes three seeks.
    long step = n > 0x40000000u ? 0x40000000L : static_cast<long>(n);
    if (std::fseek(f, step, SEEK_CUR) != 0) return false;
    n -= static_cast<uint64_t>(step);
  }
  return true;
}

// A stream error takes precedence and yields the system's text, or EIO's when errno is unset.
// Otherwise the short read means the file ended, which is reported as ill-formed with the given
// reason.
Error io_error_or(std::FILE* f, const char* reason) {
  if (std::ferror(f)) {
    int e = errno;
    return err(std::strerror(e != 0 ? e : EIO));
  }
  return ill_formed(reason);
}

// The header up to the start of the data chunk's bytes; the stream is left there.
struct Header {
  WavSpec spec;
  // Bytes taken by one channel's sample, which is block_align divided by channels.
  uint16_t bytes_per_sample = 0;
  uint16_t block_align = 0;
  uint32_t data_size = 0;  // as the chunk states it; it may be 0xFFFFFFFF or run past the end
};

Result<Header> parse_header(std::FILE* f) {
  uint8_t riff[12];
  size_t got = std::fread(riff, 1, sizeof riff, f);
  if (got != sizeof riff) {
    // A short read is sorted out here: a stream error comes first, then a missing tag if even the
    // four tag bytes do not match, and otherwise a truncated header.
    if (std::ferror(f)) return io_error_or(f, "");
    if (got < 4 || std::memcmp(riff, "RIFF", 4) != 0) return ill_formed("no RIFF tag found");
    return ill_formed("file ends inside the RIFF header");
  }
  if (std::memcmp(riff, "RIFF", 4) != 0) return ill_formed("no RIFF tag found");
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return ill_formed("no WAVE tag found");

  Header out;
  bool have_fmt = false;
  uint16_t block_align = 0;
  // Chunks are visited in file order. Unknown chunks are skipped together with their pad byte, and
  // the loop ends only at the data chunk or on an error.
  for (;;) {
    uint8_t header[8];
    if (!read_exact(f, header, sizeof header)) {
      return io_error_or(f, have_fmt ? "no data chunk found" : "no fmt chunk found");
    }
    const uint32_t size = le32(header + 4);
    // RIFF chunks are padded to an even length: a 7-byte chunk occupies 8 bytes.
    const uint64_t padded = static_cast<uint64_t>(size) + (size & 1u);

    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (have_fmt) return ill_formed("more than one fmt chunk");
      if (size < 16) return ill_formed("fmt chunk is shorter than 16 bytes");
      if (size > 4096) return ill_formed("fmt chunk is too long");
      std::vector<uint8_t> fmt(size);
      if (!read_exact(f, fmt.data(), size)) return io_error_or(f, "file ends inside the fmt chunk");
      if ((size & 1u) && !skip(f, 1)) return io_error_or(f, "file ends inside the fmt chunk");

      uint16_t tag = le16(&fmt[0]);
      const uint16_t channels = le16(&fmt[2]);
      const uint32_t rate = le32(&fmt[4]);
      const uint32_t byte_rate = le32(&fmt[8]);
      block_align = le16(&fmt[12]);
      const uint16_t container_bits = le16(&fmt[14]);
      uint16_t bits = container_bits;

      if (channels == 0) return ill_formed("file contains zero channels");
      if (rate == 0) return ill_formed("sample rate is 0");
      if (container_bits == 0) return ill_formed("bits per sample is 0");
      if (block_align == 0 || block_align % channels != 0)
        return ill_formed("block align does not fit the channel count");
      // For 16-bit stereo, a block_align of 4 over 2 channels gives 2 bytes per sample; byte_rate
      // must then be 4 times the rate, for example 176400 at 44100 Hz.
      const uint32_t bytes_per_sample = block_align / channels;
      if (static_cast<uint32_t>(container_bits) > bytes_per_sample * 8) {
        return ill_formed("sample bits exceed the size of a sample");
      }
      if (static_cast<uint64_t>(block_align) * rate != byte_rate) return ill_formed("inconsistent fmt chunk");

      // The extensible layout puts the valid bits at offset 18 and the sub-format at 24. The
      // 40-byte minimum keeps the 14-byte comparison at offset 26 inside the buffer.
      if (tag == kFormatExtensible) {
        if (size < 40) return ill_formed("WAVE_FORMAT_EXTENSIBLE fmt chunk is shorter than 40 bytes");
        const uint16_t ext_size = le16(&fmt[16]);
        if (ext_size < 22) return ill_formed("WAVE_FORMAT_EXTENSIBLE extension is shorter than 22 bytes");
        const uint16_t valid_bits = le16(&fmt[18]);
        if (valid_bits > container_bits) return ill_formed("valid bits exceed bits per sample");
        // A valid-bits value of 0 leaves bits at the container size.
        if (valid_bits != 0) bits = valid_bits;
        if (std::memcmp(&fmt[26], kGuidTail.data(), kGuidTail.size()) != 0) return unsupported();
        tag = le16(&fmt[24]);  // the sub-format's first two bytes are the plain format tag
      }

      if (tag == kFormatPcm) {
        if (container_bits % 8 != 0) return ill_formed("bits per sample is not a multiple of 8");
        // Integer samples of up to 32 bits are accepted here, but only 8- and 16-bit samples are
        // delivered by read_i16; wider files open with samples() of 0.
        if (container_bits > 32) return unsupported();
        out.spec.format = WavSampleFormat::Int;
      } else if (tag == kFormatIeeeFloat) {
        if (container_bits != 32 || bits != 32) return unsupported();
        out.spec.format = WavSampleFormat::Float;
      } else {
        return unsupported();
      }
      // The container must be exactly the stated bits (no 16 bits padded into 3 bytes etc.).
      if (bytes_per_sample * 8 != container_bits) return unsupported();
      out.spec.channels = channels;
      out.spec.sample_rate = rate;
      out.spec.bits_per_sample = bits;
      out.bytes_per_sample = static_cast<uint16_t>(bytes_per_sample);
      out.block_align = block_align;
      have_fmt = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!have_fmt) return ill_formed("data chunk before the fmt chunk");
      out.data_size = size;
      return out;
    } else {
      if (!skip(f, padded)) return io_error_or(f, "cannot skip a chunk");
    }
  }
}

// Whether the samples can be delivered in the form asked for (see read_i16 / read_f32).
bool delivers_i16(const WavSpec& spec, uint16_t bytes) {
  return spec.format == WavSampleFormat::Int && (bytes == 1 || bytes == 2);
}
bool delivers_f32(const WavSpec& spec) { return spec.format == WavSampleFormat::Float; }

// Reads count samples from data, which must hold count times bytes bytes. An 8-bit byte of 0
// becomes -128 and 255 becomes 127.
void decode_i16(const uint8_t* data, size_t count, uint16_t bytes, int16_t* out) {
  if (bytes == 2) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(le16(&data[2 * i]));
  } else {
    // 8-bit WAV samples are unsigned with an offset of 128; widened without scaling.
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(static_cast<int>(data[i]) - 128);
  }
}

void decode_f32(const uint8_t* data, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) {
    // The bit pattern is assembled little-endian and then copied into the float, which keeps the
    // value exact without treating the byte buffer as floats.
    uint32_t bits = le32(&data[4 * i]);
    std::memcpy(&out[i], &bits, 4);
  }
}

}  // namespace

Result<WavStream> WavStream::open(const std::filesystem::path& path) {
  WavStream stream;
  // errno is cleared first, so a failing fopen that leaves it unset reports EIO rather than an
  // earlier error.
  errno = 0;
  stream.file_.reset(std::fopen(path.c_str(), "rb"));
  if (!stream.file_) {
    int e = errno;
    return err(std::strerror(e != 0 ? e : EIO));
  }
  std::FILE* f = stream.file_.get();
  auto header = parse_header(f);
  if (!header) return err(header.error());
  stream.spec_ = header.value().spec;
  stream.bytes_per_sample_ = header.value().bytes_per_sample;
  stream.block_align_ = header.value().block_align;
  // The header parse leaves the stream at the first data byte, so rewind returns to this position.
  const long start = std::ftell(f);
  if (start < 0) return io_error_or(f, "");
  stream.data_start_ = static_cast<uint64_t>(start);
  // A size of 0xFFFFFFFF (streamed writers) or one that runs past the end: take what is there.
  struct stat info {};
  uint64_t bytes = header.value().data_size;
  // Only regular files are clamped. For a pipe or other stream the stated size stands, and a short
  // read ends the data later.
  if (::fstat(::fileno(f), &info) == 0 && S_ISREG(info.st_mode)) {
    const auto file_size = static_cast<uint64_t>(info.st_size);
    bytes = std::min<uint64_t>(bytes, file_size > stream.data_start_ ? file_size - stream.data_start_ : 0);
  }
  // Example: a stated size of 0xFFFFFFFF, a 1000-byte file and data starting at 44 give 956 bytes;
  // with a block_align of 6 this is trimmed to 954.
  stream.data_bytes_ = bytes - bytes % stream.block_align_;
  stream.left_ = stream.data_bytes_;
  return stream;
}

size_t WavStream::samples() const {
  if (format_delivered()) return static_cast<size_t>(data_bytes_ / bytes_per_sample_);
  return 0;
}

bool WavStream::format_delivered() const {
  return spec_.format == WavSampleFormat::Int ? delivers_i16(spec_, bytes_per_sample_) : delivers_f32(spec_);
}

size_t WavStream::read_bytes(size_t samples_wanted) {
  // Whole frames only: a partial last frame is dropped.
  const size_t frame_samples = spec_.channels;
  // A request smaller than one frame yields nothing: asking for 1 sample from a stereo file
  // returns 0.
  size_t frames = samples_wanted / frame_samples;
  if (frames == 0) return 0;
  uint64_t bytes = static_cast<uint64_t>(frames) * block_align_;
  // left_ limits the read to the data chunk, so bytes that follow the chunk are never decoded as
  // samples.
  if (bytes > left_) bytes = left_;
  bytes -= bytes % block_align_;
  if (bytes == 0 || !file_) return 0;
  bytes_.resize(static_cast<size_t>(bytes));
  size_t got = std::fread(bytes_.data(), 1, bytes_.size(), file_.get());
  got -= got % block_align_;
  if (got < bytes)
    left_ = 0;  // the file ended (or failed) early: nothing more is read
  else
    left_ -= got;
  // The count covers all channels: 8192 bytes of 16-bit stereo give 4096 samples.
  return got / bytes_per_sample_;
}

size_t WavStream::read_i16(std::span<int16_t> out) {
  if (spec_.format != WavSampleFormat::Int || !delivers_i16(spec_, bytes_per_sample_)) return 0;
  const size_t n = read_bytes(out.size());
  decode_i16(bytes_.data(), n, bytes_per_sample_, out.data());
  return n;
}

size_t WavStream::read_f32(std::span<float> out) {
  if (!delivers_f32(spec_)) return 0;
  const size_t n = read_bytes(out.size());
  decode_f32(bytes_.data(), n, out.data());
  return n;
}

bool WavStream::rewind() {
  if (!file_) return false;
  if (std::fseek(file_.get(), static_cast<long>(data_start_), SEEK_SET) != 0) return false;
  // Restoring left_ makes the whole data chunk readable again, even after an early end had set it
  // to 0.
  left_ = data_bytes_;
  return true;
}

}  // namespace quillmar
