#include "shell/app_state.hpp"

namespace quillmar {

AppState::AppState(WhisperRunner runner) : whisper_runner(std::move(runner)) {}

}  // namespace quillmar
