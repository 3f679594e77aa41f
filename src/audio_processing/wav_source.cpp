#include <algorithm>
#include <vector>

#include "audio_processing/audio_processing.hpp"
#include "wav/downmix.hpp"
#include "wav/wav_reader.hpp"

namespace quillmar {
namespace {

constexpr float kI16Scale = 32767.0f;
constexpr size_t kFramesPerRead = 4096;

// A WAV file's samples as mono floats, read a few thousand frames at a time.
class WavMonoSource final : public MonoSource {
 public:
  explicit WavMonoSource(WavStream stream) : stream_(std::move(stream)) {
    channels_ = std::max<uint16_t>(stream_.spec().channels, 1);
    size_ = (stream_.samples() + channels_ - 1) / channels_;
  }

  size_t size() const override { return size_; }

  size_t read(std::span<float> out) override {
    size_t done = 0;
    while (done < out.size()) {
      const size_t frames = std::min(kFramesPerRead, out.size() - done);
      const size_t got = read_raw(frames * channels_);
      if (got == 0) break;
      if (channels_ == 1) {
        std::copy_n(raw_.begin(), got, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += got;
      } else {
        // Whole frames, so each group is the one downmix_to_mono forms over the whole file.
        const std::vector<float> mono = downmix_to_mono(std::span<const float>(raw_.data(), got), channels_);
        std::copy(mono.begin(), mono.end(), out.begin() + static_cast<std::ptrdiff_t>(done));
        done += mono.size();
      }
    }
    return done;
  }

  bool rewind() override { return stream_.rewind(); }

 private:
  size_t read_raw(size_t count) {
    raw_.resize(count);
    if (stream_.spec().format == WavSampleFormat::Int) {
      ints_.resize(count);
      const size_t got = stream_.read_i16(ints_);
      for (size_t i = 0; i < got; ++i) raw_[i] = static_cast<float>(ints_[i]) / kI16Scale;
      return got;
    }
    return stream_.read_f32(raw_);
  }

  WavStream stream_;
  uint16_t channels_ = 1;
  size_t size_ = 0;
  std::vector<float> raw_;
  std::vector<int16_t> ints_;
};

}  // namespace

Result<std::vector<float>> read_for_whisper(const std::filesystem::path& wav_path) {
  auto stream = WavStream::open(wav_path);
  if (!stream) return err(stream.error());
  const uint32_t rate = stream.value().spec().sample_rate;
  WavMonoSource source(std::move(stream.value()));
  return process_for_whisper(source, rate);
}

}  // namespace quillmar
