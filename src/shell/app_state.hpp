#pragma once
// The shared application state: one instance for the life of the process, held by shared ownership.
// Each member has its own lock. A command that takes several takes is_recording first and holds it
// to the end; then is_paused, then current_recorder. No operation takes is_recording while it
// holds another lock of AppState.
#include <memory>
#include <optional>
#include <string>

#include "recorder/recorder.hpp"
#include "shell/guarded.hpp"
#include "whisper/whisper_runner.hpp"

namespace quillmar {

struct AppState {
  explicit AppState(WhisperRunner runner);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The running capture; empty while none runs.
  Guarded<std::optional<recorder::AudioRecorder>> current_recorder;
  Guarded<bool> is_recording{false};
  Guarded<bool> is_paused{false};
  Guarded<WhisperRunner> whisper_runner;
  // Device choices of the pages, used at the next start; empty: the default microphone and no
  // named system-audio device.
  Guarded<std::optional<std::string>> input_device;
  Guarded<std::optional<std::string>> system_audio_device;
};

}  // namespace quillmar
