#pragma once
// The recording WAV file: signed 16-bit PCM, 44-byte header for 1-2 channels, 68-byte
// WAVE_FORMAT_EXTENSIBLE header for 3 or more; sizes are filled in by finalize().
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "common/file_io.hpp"
#include "common/result.hpp"

namespace quillmar {

// The header of a 3-or-more-channel file; that of 1 or 2 channels is 44 bytes.
inline constexpr uint64_t kLargestWavHeader = 68;
// The most data bytes one file holds: its RIFF size field (32 bits) counts them plus the part of
// the header after that field.
inline constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - (kLargestWavHeader - 8);

// x * 32767 limited to [-32768, 32767], truncated toward zero; NaN gives 0.
inline int16_t sample_to_i16(float x) {
  float v = x * 32767.0f;
  if (std::isnan(v)) return 0;
  if (v < -32768.0f) v = -32768.0f;
  if (v > 32767.0f) v = 32767.0f;
  return static_cast<int16_t>(v);  // conversion truncates toward zero
}

class WavWriter {
 public:
  // Creates the file, or truncates it when it exists.
  static Result<WavWriter> create(const std::filesystem::path& path, uint16_t channels, uint32_t sample_rate);
  // Writes into a file opened for writing, empty and at its start; the writer takes it over.
  static Result<WavWriter> create(Fd file, uint16_t channels, uint32_t sample_rate);

  Status write_samples(const int16_t* samples, size_t count);
  // Fills in the sizes and flushes; the writer is finished afterwards.
  Status finalize();

 private:
  struct Closer {
    void operator()(std::FILE* f) const {
      if (f) std::fclose(f);
    }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  uint16_t channels_ = 0;
  uint32_t sample_rate_ = 0;
  uint64_t data_bytes_ = 0;
};

}  // namespace quillmar
