#include "shell/ending.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "recordings/recordings.hpp"

namespace quillmar {

void keep_running_recording(AppState& state) {
  auto recording = state.is_recording.lock();
  std::optional<recorder::AudioRecorder> rec = std::exchange(*state.current_recorder.lock(), std::nullopt);
  if (!rec) return;
  *state.is_paused.lock() = false;
  *recording = false;
  auto log = log::get(log::kShell);
  auto stopped = std::move(*rec).stop();
  rec.reset();
  if (!stopped) {
    log->error("Aufnahme beim Beenden nicht gesichert: {}", stopped.error());
    return;
  }
  const std::filesystem::path temp_wav = std::move(stopped).value();
  auto copied = save_recording_wav(temp_wav);
  if (!copied) {
    // The temporary file is then the only one: it stays.
    log->error("Aufnahme beim Beenden nicht kopiert ({}), sie liegt unter {}", copied.error(), debug_path(temp_wav));
    return;
  }
  std::error_code ec;
  std::filesystem::remove(temp_wav, ec);
  log->info("Aufnahme beim Beenden gesichert: {}", debug_path(copied.value()));
}

Status run_to_end(webview::App app, AppState& state) {
  Status ran = app.run();
  // Before the workers are joined: a stop still transcribing would hold the exit for minutes.
  state.cancel_transcriptions();
  { webview::App ending = std::move(app); }
  // Every command has returned now, so nothing else touches the recorder.
  try {
    keep_running_recording(state);
  } catch (const BrokenLock& e) {
    // A command failed while it held the recording's state: there is nothing sound left to keep.
    log::get(log::kShell)->error("Aufnahme beim Beenden nicht gesichert: {}", e.what());
  }
  return ran;
}

}  // namespace quillmar
