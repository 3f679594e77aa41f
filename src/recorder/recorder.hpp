#pragma once
// One recording: the microphone plus, where possible, the system audio (process tap first, else a
// named loopback input device). Each source fills its own buffer; stop mixes and writes a 16-bit WAV.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/sample_buffer.hpp"
#include "common/result.hpp"
#include "platform/audio_input/audio_input.hpp"
#include "process_tap/process_tap.hpp"
#include "recorder/temp_wav.hpp"

namespace quillmar::recorder {

class AudioRecorder {
 public:
  // Chooses the microphone (exact name, else the default input) and the system-audio source.
  // Nothing plays yet; a tap, if any, already captures.
  static Result<AudioRecorder> create(const std::optional<std::string>& input_device,
                                      const std::optional<std::string>& system_audio_device);

  AudioRecorder(AudioRecorder&&) noexcept = default;
  AudioRecorder& operator=(AudioRecorder&&) noexcept = default;
  ~AudioRecorder();

  Status start();
  Status pause();
  Status resume();
  // Ends every source, mixes and writes the WAV file; the recorder is used up either way.
  Result<std::filesystem::path> stop() &&;

  const std::filesystem::path& temp_wav_path() const { return temp_wav_.path(); }
  uint32_t mic_sample_rate() const { return mic_sample_rate_; }
  uint32_t system_sample_rate() const { return system_sample_rate_; }
  uint16_t mic_channels() const { return mic_channels_; }
  uint16_t system_channels() const { return system_channels_; }
  bool dual() const { return dual_; }
  const std::shared_ptr<SampleBuffer>& mic_buffer() const { return mic_buffer_; }
  const std::shared_ptr<SampleBuffer>& system_buffer() const { return system_buffer_; }
  const process_tap::ProcessTapCapture* tap_capture() const { return tap_capture_.get(); }
  bool has_system_stream() const { return system_stream_ != nullptr; }

 private:
  AudioRecorder() = default;

  TempWav temp_wav_;
  std::unique_ptr<platform::audio_input::InputStream> mic_stream_;
  std::shared_ptr<SampleBuffer> mic_buffer_;
  std::shared_ptr<SampleBuffer> system_buffer_;
  std::unique_ptr<platform::audio_input::InputStream> system_stream_;
  std::unique_ptr<process_tap::ProcessTapCapture> tap_capture_;
  uint32_t mic_sample_rate_ = 0;
  uint32_t system_sample_rate_ = 0;
  uint16_t mic_channels_ = 0;
  uint16_t system_channels_ = 0;
  bool dual_ = false;
};

}  // namespace quillmar::recorder
