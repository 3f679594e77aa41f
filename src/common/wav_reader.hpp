#pragma once
// Reads RIFF/WAVE files: 16-bit integer and 32-bit float samples. Error texts:
// "Ill-formed WAVE file: ...", "The wave format of the file is not supported.", or the system's I/O text.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.hpp"

namespace quillmar {

enum class WavSampleFormat { Int, Float };

struct WavSpec {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  WavSampleFormat format = WavSampleFormat::Int;
};

class WavReader {
 public:
  static Result<WavReader> open(const std::filesystem::path& path);

  const WavSpec& spec() const { return spec_; }

  // Every sample in file order that can be delivered as a signed 16-bit integer; samples that
  // cannot (another bit depth or a float file) are skipped.
  std::vector<int16_t> read_i16();
  // Every sample in file order that can be delivered as a 32-bit float; others are skipped.
  std::vector<float> read_f32();

 private:
  WavSpec spec_;
  uint16_t bytes_per_sample_ = 0;  // container size of one sample (block align / channels)
  std::vector<uint8_t> data_;      // the data chunk's bytes, whole frames only
};

}  // namespace quillmar
