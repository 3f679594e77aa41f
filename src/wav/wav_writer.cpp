/*
 * Writes 16-bit PCM WAVE files as a stream. create writes a header whose sizes are 0, and
 * write_samples appends little-endian samples while counting data_bytes_. finalize must come last:
 * it seeks back, rewrites the header with the real sizes and closes the file. After finalize,
 * file_ is empty and every call reports the writer as finished.
 */
#include "wav/wav_writer.hpp"

#include <fcntl.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace quillmar {
namespace {

Error io_error(int e) { return err(std::strerror(e != 0 ? e : EIO)); }

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// The header with both size fields for the given data size.
std::vector<uint8_t> header(uint16_t channels, uint32_t rate, uint32_t data_bytes) {
  // More than two channels use the 40-byte extensible fmt chunk, which carries a channel mask;
  // mono and stereo use the plain 16-byte form.
  const bool extensible = channels > 2;
  const uint32_t fmt_size = extensible ? 40 : 16;
  std::vector<uint8_t> h;
  h.reserve(68);
  put_tag(h, "RIFF");
  // For 1000 data bytes in a stereo file: 1000 + 4 + 24 + 8 = 1036.
  put32(h, data_bytes + 4 + (8 + fmt_size) + 8);  // 36 or 60 + data bytes
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put32(h, fmt_size);
  put16(h, extensible ? 0xFFFE : 0x0001);
  put16(h, channels);
  put32(h, rate);
  // Byte rate and block align are for 16-bit samples: 48000 Hz stereo gives 192000 bytes per
  // second and 4 bytes per frame.
  put32(h, rate * channels * 2u);
  put16(h, static_cast<uint16_t>(channels * 2u));
  put16(h, 16);
  if (extensible) {
    put16(h, 22);  // extension size
    put16(h, 16);  // valid bits per sample
    const unsigned bits = channels < 18 ? channels : 18;
    // The mask sets one bit per channel, up to 18; three channels give 7.
    put32(h, bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u));
    // KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}
    static const uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    h.insert(h.end(), kPcmGuid, kPcmGuid + 16);
  }
  put_tag(h, "data");
  put32(h, data_bytes);
  return h;
}

}  // namespace

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, uint16_t channels, uint32_t sample_rate) {
  if (channels == 0) return err("A WAVE file needs at least one channel.");
  // O_TRUNC discards any earlier content, so the header written by the Fd overload lands at offset
  // 0.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return io_error(errno);
  return create(std::move(file), channels, sample_rate);
}

Result<WavWriter> WavWriter::create(Fd file, uint16_t channels, uint32_t sample_rate) {
  if (channels == 0) return err("A WAVE file needs at least one channel.");
  errno = 0;
  std::FILE* f = ::fdopen(file.get(), "wb");
  if (!f) return io_error(errno);
  (void)file.release();  // closed with the stream from here on
  WavWriter w;
  w.file_.reset(f);
  w.channels_ = channels;
  w.sample_rate_ = sample_rate;
  const std::vector<uint8_t> h = header(channels, sample_rate, 0);
  if (std::fwrite(h.data(), 1, h.size(), f) != h.size()) return io_error(errno);
  return w;
}

Status WavWriter::write_samples(const int16_t* samples, size_t count) {
  if (!file_) return err("The WAV writer is already finished.");
  // The limit is checked before anything is written, so a rejected call leaves both the file and
  // data_bytes_ unchanged.
  if (data_bytes_ + 2 * static_cast<uint64_t>(count) > kMaxWavDataBytes) {
    return err("Too many samples written: the WAVE file would exceed 4 GiB.");
  }
  if (count == 0) return {};  // fwrite's buffer must not be null, not even for nothing
  if constexpr (std::endian::native == std::endian::little) {
    // The samples are already in the file's byte order.
    errno = 0;
    if (std::fwrite(samples, 2, count, file_.get()) != count) return io_error(errno);
    data_bytes_ += 2 * static_cast<uint64_t>(count);
    return {};
  }
  // On big-endian hosts, the samples are swapped into this stack buffer, 4096 samples per fwrite.
  uint8_t buf[8192];
  size_t done = 0;
  while (done < count) {
    const size_t n = count - done < sizeof buf / 2 ? count - done : sizeof buf / 2;
    for (size_t i = 0; i < n; ++i) {
      const uint16_t v = static_cast<uint16_t>(samples[done + i]);
      buf[2 * i] = static_cast<uint8_t>(v);
      buf[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    errno = 0;
    if (std::fwrite(buf, 1, 2 * n, file_.get()) != 2 * n) return io_error(errno);
    data_bytes_ += 2 * n;
    done += n;
  }
  return {};
}

Status WavWriter::finalize() {
  if (!file_) return err("The WAV writer is already finished.");
  std::FILE* f = file_.get();
  const std::vector<uint8_t> h = header(channels_, sample_rate_, static_cast<uint32_t>(data_bytes_));
  errno = 0;
  // Buffered samples are flushed before seeking back to rewrite the header at offset 0, and the
  // second flush sends the header to the file before the close.
  if (std::fflush(f) != 0) return io_error(errno);
  if (std::fseek(f, 0, SEEK_SET) != 0) return io_error(errno);
  if (std::fwrite(h.data(), 1, h.size(), f) != h.size()) return io_error(errno);
  if (std::fflush(f) != 0) return io_error(errno);
  // The pointer is released before fclose, so file_ is empty even when the close fails, and a
  // failed close is reported only once.
  std::FILE* raw = file_.release();
  if (std::fclose(raw) != 0) return io_error(errno);
  return {};
}

}  // namespace quillmar
