#pragma once
// Reads RIFF/WAVE files, streamed: 8- and 16-bit integer and 32-bit float samples. Error texts:
// "Ill-formed WAVE file: ...", "The wave format of the file is not supported.", or the system's I/O text.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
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

// A file read piece by piece, whole frames at a time, so that a recording of hours is never held
// whole.
class WavStream {
 public:
  static Result<WavStream> open(const std::filesystem::path& path);

  const WavSpec& spec() const { return spec_; }
  // The number of samples the stream delivers in the file's own form (read_i16 for integer files of
  // 8 or 16 bits, read_f32 for float files; 0 otherwise).
  size_t samples() const;

  // The next whole frames that fit into `out`; 0 at the end (or when the form is not the file's).
  size_t read_i16(std::span<int16_t> out);
  size_t read_f32(std::span<float> out);
  // Back to the first sample.
  bool rewind();

 private:
  struct Closer {
    void operator()(std::FILE* f) const {
      if (f) std::fclose(f);
    }
  };
  bool format_delivered() const;
  size_t read_bytes(size_t samples_wanted);

  std::unique_ptr<std::FILE, Closer> file_;
  WavSpec spec_;
  uint16_t bytes_per_sample_ = 0;
  uint16_t block_align_ = 0;
  uint64_t data_start_ = 0;
  uint64_t data_bytes_ = 0;  // whole frames
  uint64_t left_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace quillmar
