#pragma once
// What happens once the last window has gone: the process ends within moments, and nothing of the
// user's is lost on the way.
#include "platform/webview/webview.hpp"
#include "shell/app_state.hpp"
#include "shell/shell.hpp"

namespace quillmar {

// Runs the application's loop until its windows are gone (App::run), then ends the run: a running
// transcription is cancelled (a stop keeps its copy in the recordings folder), the application
// goes with its windows and joined workers, and a recording that still runs is stopped and kept in
// the recordings folder, untranscribed.
Status run_to_end(webview::App app, AppState& state);

// Stops a recording that runs and moves its WAV into the recordings folder; nothing when none
// runs. For the end of the program only: nothing may use the recorder meanwhile.
void keep_running_recording(AppState& state);

}  // namespace quillmar
