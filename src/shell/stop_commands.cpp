#include "shell/stop_commands.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "common/utf8.hpp"
#include "recorder/recorder.hpp"
#include "recordings/kept_recording.hpp"
#include "recordings/recordings.hpp"
#include "shell/app_state.hpp"
#include "shell/events.hpp"
#include "shell/model_commands.hpp"
#include "whisper/hallucination.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A sound text is saved and announced, and the recording it came from is then no longer needed.
void finish_sound_text(EventSink& events, const fs::path& recording, const std::string& text) {
  if (auto saved = save_transcript_txt(recording, text)) {
    events.emit(events::kTranscriptSaved, utf8::sanitize_bytewise(saved.value().native()));
  }
  remove_quietly(recording);
}

// Ends the running recording under is_recording and, when its WAV was written, marks the stop as
// transcribing before it lets go: from then on the recording commands are refused at once instead
// of waiting for the transcription on a worker.
Result<fs::path> end_recording(AppState& state, bool& dual) {
  auto recording = state.is_recording.lock();
  if (state.is_transcribing) return err(kStillTranscribing);
  if (!*recording) return err("Keine laufende Aufnahme.");
  std::optional<recorder::AudioRecorder> rec = std::exchange(*state.current_recorder.lock(), std::nullopt);
  if (!rec) return err("Recorder nicht initialisiert.");

  dual = rec->dual();
  auto stopped = std::move(*rec).stop();
  rec.reset();
  *state.is_paused.lock() = false;
  *recording = false;
  if (stopped) state.is_transcribing = true;
  return stopped;
}

// Clears is_transcribing on every way out of the stop, once its transcription and files are done.
class TranscribingFlag {
 public:
  explicit TranscribingFlag(AppState& state) : state_(state) {}
  TranscribingFlag(const TranscribingFlag&) = delete;
  TranscribingFlag& operator=(const TranscribingFlag&) = delete;
  ~TranscribingFlag() { state_.is_transcribing = false; }

 private:
  AppState& state_;
};

}  // namespace

Result<RecordingResult> stop_and_transcribe(AppState& state, EventSink& events) {
  bool dual = false;
  auto stopped = end_recording(state, dual);
  if (!stopped) return err(stopped.error());
  const TranscribingFlag transcribing(state);
  const fs::path temp_wav = std::move(stopped).value();

  // Without a copy the temporary WAV is the only file of the recording: it takes the copy's
  // place, so it is kept or removed as the copy would be.
  auto copied = save_recording_wav(temp_wav);
  const bool have_copy = copied.ok();
  const fs::path recording_file = have_copy ? copied.value() : temp_wav;

  RecordingResult result;
  result.wav_path = utf8::sanitize_bytewise(recording_file.native());
  result.dual_stream = dual;

  events.emit(events::kTranscribeStatus, "Transkribiere…");
  Result<std::string> text = Error{};
  {
    auto runner = state.whisper_runner.lock();
    text = state.transcriber(*runner, temp_wav.string());
  }
  // With the copy kept, the temporary WAV is not needed whatever the transcription gave, a stop cut
  // short by the program's end included: the copy can be transcribed later.
  if (have_copy) remove_quietly(temp_wav);
  if (!text) return err(text.error());
  result.text = std::move(text).value();

  result.hallucination = is_hallucination(result.text);
  if (!result.hallucination) finish_sound_text(events, recording_file, result.text);
  return result;
}

Result<RecordingResult> retranscribe(AppState& state, EventSink& events, const std::string& wav_path) {
  const auto kept = kept_recording(wav_path);
  if (!kept) return err("Aufnahme nicht mehr gefunden: " + wav_path);

  events.emit(events::kTranscribeStatus, "Transkribiere erneut…");
  Result<std::string> text = Error{};
  {
    auto runner = state.whisper_runner.lock();
    text = state.transcriber(*runner, kept->reader_path());
  }
  if (!text) return err(text.error());

  RecordingResult result;
  result.text = std::move(text).value();
  result.wav_path = wav_path;
  result.hallucination = is_hallucination(result.text);
  if (!result.hallucination) {
    if (auto saved = save_transcript_txt(kept->path, result.text)) {
      events.emit(events::kTranscriptSaved, utf8::sanitize_bytewise(saved.value().native()));
    }
    kept->remove();
  }
  return result;
}

Result<json> stop_recording(const CommandContext& ctx) {
  AppEventSink events(ctx.app);
  auto result = stop_and_transcribe(*ctx.state, events);
  if (!result) return err(result.error());
  return to_json(result.value());
}

Result<json> retranscribe_recording(const CommandContext& ctx) {
  AppEventSink events(ctx.app);
  auto result = retranscribe(*ctx.state, events, ctx.args.string("wavPath"));
  if (!result) return err(result.error());
  return to_json(result.value());
}

}  // namespace quillmar
