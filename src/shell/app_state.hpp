#pragma once
// The shared application state: one instance for the life of the process, held by shared ownership.
// Each member has its own lock. A command that takes several takes is_recording first and holds it
// to the end; then is_paused, then current_recorder. No operation takes is_recording while it
// holds another lock of AppState. The event-loop thread takes none of them: it peeks at the
// published flags, which a stop updates before its transcription.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "recorder/recorder.hpp"
#include "shell/guarded.hpp"
#include "whisper/whisper_runner.hpp"

namespace quillmar {

// How the stop commands turn a WAV file into text; called with the runner's lock held.
using Transcriber = std::function<Result<std::string>(const WhisperRunner& runner, const std::string& wav_path)>;

// The program's transcriber: WhisperRunner::transcribe.
Result<std::string> transcribe_with_whisper(const WhisperRunner& runner, const std::string& wav_path);

// The answer of a recording command that comes while a stop is still transcribing.
inline constexpr const char* kStillTranscribing = "Die letzte Aufnahme wird noch transkribiert.";

struct AppState {
 private:
  // First, so that the runner below can be given it.
  std::shared_ptr<std::atomic<bool>> ending_ = std::make_shared<std::atomic<bool>>(false);

 public:
  explicit AppState(WhisperRunner runner, Transcriber transcriber = transcribe_with_whisper);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The running capture; empty while none runs.
  Guarded<std::optional<recorder::AudioRecorder>> current_recorder;
  Guarded<bool> is_recording{false};
  Guarded<bool> is_paused{false};
  // Set by a stop, under is_recording, as its recording ends, and cleared when its transcription
  // and files are done. The recording commands read it under is_recording and refuse at once
  // (kStillTranscribing), so none of them waits on a worker for the transcription.
  std::atomic<bool> is_transcribing{false};
  Guarded<WhisperRunner> whisper_runner;
  // Fixed for the life of the state, so it needs no lock of its own.
  const Transcriber transcriber;
  // Device choices of the pages, used at the next start; empty: the default microphone and no
  // named system-audio device.
  Guarded<std::optional<std::string>> input_device;
  Guarded<std::optional<std::string>> system_audio_device;

  // Set once when the program ends: a running transcription stops early (the runner carries the
  // flag), so closing the windows never leaves a process behind that still computes.
  void cancel_transcriptions() { ending_->store(true); }
  bool ending() const { return ending_->load(); }
};

}  // namespace quillmar
