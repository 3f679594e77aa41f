#pragma once
// Stopping a recording and transcribing it, and transcribing a kept recording again.
#include <string>

#include <nlohmann/json.hpp>

#include "common/event_sink.hpp"
#include "common/result.hpp"
#include "shell/commands.hpp"
#include "shell/records.hpp"

namespace quillmar {

struct AppState;

// Stops the running recording, keeps a copy in the recordings directory, transcribes the
// temporary WAV with the state's transcriber under the runner's lock and keeps, saves or removes
// the files by the outcome. is_recording is held only until the recorder has stopped; from then
// until the stop returns, is_transcribing is set and a second stop is refused (kStillTranscribing).
// Throws BrokenLock when one of the state's locks is broken.
Result<RecordingResult> stop_and_transcribe(AppState& state, EventSink& events);

// Transcribes a recording directly inside the recordings directory again; any other path is
// answered like a missing recording and left alone.
Result<RecordingResult> retranscribe(AppState& state, EventSink& events, const std::string& wav_path);

Result<nlohmann::json> stop_recording(const CommandContext& ctx);
// Argument `wavPath`.
Result<nlohmann::json> retranscribe_recording(const CommandContext& ctx);

}  // namespace quillmar
