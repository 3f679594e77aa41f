/*
 * Adapts a WAV file to the MonoSource interface and passes it to process_for_whisper:
 * WavMonoSource forwards size, read and rewind to a WavMonoStream built over the opened WavStream.
 */
#include <vector>

#include "audio_processing/audio_processing.hpp"
#include "wav/mono_stream.hpp"
#include "wav/wav_reader.hpp"

namespace quillmar {
namespace {

// A WAV file's mono floats as the source the resampler reads.
class WavMonoSource final : public MonoSource {
 public:
  explicit WavMonoSource(WavStream stream) : mono_(std::move(stream)) {}

  size_t size() const override { return mono_.size(); }
  size_t read(std::span<float> out) override { return mono_.read(out); }
  bool rewind() override { return mono_.rewind(); }

 private:
  WavMonoStream mono_;
};

}  // namespace

Result<std::vector<float>> read_for_whisper(const std::filesystem::path& wav_path) {
  auto stream = WavStream::open(wav_path);
  if (!stream) return err(stream.error());
  // The rate is read here because the stream is moved into the source on the next line.
  const uint32_t rate = stream.value().spec().sample_rate;
  WavMonoSource source(std::move(stream.value()));
  return process_for_whisper(source, rate);
}

}  // namespace quillmar
