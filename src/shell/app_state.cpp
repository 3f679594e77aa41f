/*
 * Builds AppState, handing its whisper runner the state's ending_ flag as the cancel flag.
 */
#include "shell/app_state.hpp"

namespace quillmar {

// Forwards to the runner unchanged, path and result alike.
Result<std::string> transcribe_with_whisper(const WhisperRunner& runner, const std::string& wav_path) {
  return runner.transcribe(wav_path);
}

namespace {
// Takes the runner by value and returns it with the flag set.
WhisperRunner with_flag(WhisperRunner runner, std::shared_ptr<const std::atomic<bool>> flag) {
  runner.set_cancel_flag(std::move(flag));
  return runner;
}
}  // namespace

AppState::AppState(WhisperRunner runner, Transcriber transcriber)
    : whisper_runner(with_flag(std::move(runner), ending_)), transcriber(std::move(transcriber)) {}

}  // namespace quillmar
