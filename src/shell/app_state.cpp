#include "shell/app_state.hpp"

namespace quillmar {

Result<std::string> transcribe_with_whisper(const WhisperRunner& runner, const std::string& wav_path) {
  return runner.transcribe(wav_path);
}

AppState::AppState(WhisperRunner runner, Transcriber transcriber)
    : whisper_runner(std::move(runner)), transcriber(std::move(transcriber)) {}

}  // namespace quillmar
