/*
 * Turns a WavStream into mono in batches of at most 4096 frames. read_frames pulls whole frames
 * into the member buffer that matches the file's format. Each read overload then converts and
 * downmixes that batch straight into the caller's span.
 */
#include "wav/mono_stream.hpp"

#include <algorithm>

#include "wav/downmix.hpp"
#include "wav/wav_writer.hpp"

namespace quillmar {
namespace {

constexpr float kI16Scale = 32767.0f;
constexpr size_t kFramesPerRead = 4096;

}  // namespace

WavMonoStream::WavMonoStream(WavStream stream) : stream_(std::move(stream)) {
  // A channel count of 0 is treated as 1, so the divisions below never divide by zero.
  channels_ = std::max<uint16_t>(stream_.spec().channels, 1);
  // Ceiling division; samples() is 0 for forms the stream cannot deliver, which makes size_ 0 as
  // well.
  size_ = (stream_.samples() + channels_ - 1) / channels_;
}

size_t WavMonoStream::read_frames(size_t frames) {
  const size_t want = frames * channels_;
  if (stream_.spec().format == WavSampleFormat::Int) {
    ints_.resize(want);
    return stream_.read_i16(ints_);
  }
  floats_.resize(want);
  return stream_.read_f32(floats_);
}

size_t WavMonoStream::read(std::span<float> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t got = read_frames(std::min(kFramesPerRead, out.size() - done));
    if (got == 0) break;
    if (stream_.spec().format == WavSampleFormat::Int) {
      floats_.resize(got);
      // Integer samples become floats here, so downmix_into always reads floats_; for example,
      // 16384 becomes about 0.5.
      for (size_t i = 0; i < got; ++i) floats_[i] = static_cast<float>(ints_[i]) / kI16Scale;
    }
    downmix_into(std::span<const float>(floats_.data(), got), channels_, out.data() + done);
    // got holds only whole frames, so this division is exact: 8192 stereo samples add 4096.
    done += got / channels_;
  }
  return done;
}

size_t WavMonoStream::read(std::span<int16_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t got = read_frames(std::min(kFramesPerRead, out.size() - done));
    if (got == 0) break;
    const size_t frames = got / channels_;
    if (stream_.spec().format == WavSampleFormat::Int) {
      const std::vector<int16_t> mono = downmix_to_mono_i16(std::span<const int16_t>(ints_.data(), got), channels_);
      std::copy(mono.begin(), mono.end(), out.begin() + static_cast<std::ptrdiff_t>(done));
    } else {
      const std::vector<float> mono = downmix_to_mono(std::span<const float>(floats_.data(), got), channels_);
      for (size_t i = 0; i < frames; ++i) out[done + i] = sample_to_i16(mono[i]);
    }
    done += frames;
  }
  return done;
}

}  // namespace quillmar
