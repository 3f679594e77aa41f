#pragma once
// A WAV file's samples as mono, read a few thousand frames at a time so that a long recording is
// never held whole. The two forms are the ones transcription and the speech detector take.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wav/wav_reader.hpp"

namespace quillmar {

class WavMonoStream {
 public:
  explicit WavMonoStream(WavStream stream);

  const WavSpec& spec() const { return stream_.spec(); }
  // How many mono samples the file gives in all.
  size_t size() const { return size_; }

  // The next mono samples into `out`, as many as fit and remain; 0 at the end. Groups always start
  // at whole frames, so the values are those of the downmix over the whole file.
  // Floats: integer samples divided by 32767, float samples as they are, channels averaged with
  // downmix_to_mono.
  size_t read(std::span<float> out);
  // 16 bits: integer samples averaged with downmix_to_mono_i16; float samples averaged with
  // downmix_to_mono, then sample_to_i16.
  size_t read(std::span<int16_t> out);

  // Back to the first sample.
  bool rewind() { return stream_.rewind(); }

 private:
  // The next whole frames, at most `frames`, into ints_ (integer files) or floats_ (float files);
  // the number of samples read.
  size_t read_frames(size_t frames);

  WavStream stream_;
  uint16_t channels_ = 1;
  size_t size_ = 0;
  std::vector<int16_t> ints_;
  std::vector<float> floats_;
};

}  // namespace quillmar
