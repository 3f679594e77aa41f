#pragma once
// A WAV file read whole, for tests and benchmarks that compare or check every sample. The program
// only ever streams (WavStream); this reads through it, so it parses exactly as the program does.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "wav/wav_reader.hpp"

namespace quillmar {

class WavReader {
 public:
  // Fails with WavStream::open's text.
  static Result<WavReader> open(const std::filesystem::path& path);

  const WavSpec& spec() const { return spec_; }

  // Every sample in file order that can be delivered as a signed 16-bit integer (8- and 16-bit
  // integer files); none for other files.
  std::vector<int16_t> read_i16() const { return i16_; }
  // Every sample of a float file in file order; none for other files.
  std::vector<float> read_f32() const { return f32_; }

 private:
  WavSpec spec_;
  std::vector<int16_t> i16_;
  std::vector<float> f32_;
};

}  // namespace quillmar
