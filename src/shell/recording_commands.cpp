#include "shell/recording_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "recorder/recorder.hpp"
#include "shell/app_state.hpp"

namespace quillmar {
namespace {

using nlohmann::json;
using recorder::AudioRecorder;

constexpr const char* kAlreadyRecording = "Aufnahme läuft bereits.";
constexpr const char* kNotRecording = "Keine laufende Aufnahme.";
constexpr const char* kAlreadyPaused = "Aufnahme ist bereits pausiert.";
constexpr const char* kNotPaused = "Aufnahme ist nicht pausiert.";

// Pause and resume share their shape: all three locks held while the recorder changes.
Result<json> change_pause(AppState& state, bool pause) {
  auto recording = state.is_recording.lock();
  if (state.is_transcribing) return err(kStillTranscribing);
  if (!*recording) return err(kNotRecording);
  auto paused = state.is_paused.lock();
  if (*paused == pause) return err(pause ? kAlreadyPaused : kNotPaused);
  auto recorder = state.current_recorder.lock();
  if (*recorder) {
    Status changed = pause ? (*recorder)->pause() : (*recorder)->resume();
    if (!changed) return err(changed.error());
  }
  *paused = pause;
  return json(nullptr);
}

}  // namespace

Result<json> start_recording(const CommandContext& ctx) {
  AppState& state = *ctx.state;
  // Held while the devices open, so a second start waits and then finds the flag set.
  auto recording = state.is_recording.lock();
  // Refused, not queued: a press of the shortcut during a transcription must not start a recording later.
  if (state.is_transcribing) return err(kStillTranscribing);
  if (*recording) return err(kAlreadyRecording);
  const std::optional<std::string> input = *state.input_device.lock();
  const std::optional<std::string> system_audio = *state.system_audio_device.lock();

  auto built = AudioRecorder::create(input, system_audio);
  if (!built) return err(built.error());
  AudioRecorder rec = std::move(built).value();
  // On failure `rec` goes out of scope here and closes its streams and tap.
  if (auto started = rec.start(); !started) return err(started.error());

  {
    auto slot = state.current_recorder.lock();
    slot->reset();  // a leftover is torn down like any released recorder, not overwritten
    slot->emplace(std::move(rec));
  }
  *recording = true;
  return json(nullptr);
}

Result<json> pause_recording(const CommandContext& ctx) { return change_pause(*ctx.state, true); }

Result<json> resume_recording(const CommandContext& ctx) { return change_pause(*ctx.state, false); }

Result<json> set_audio_input(const CommandContext& ctx) {
  *ctx.state->input_device.lock() = ctx.args.optional_string("deviceName");
  return json(nullptr);
}

Result<json> set_system_audio_device(const CommandContext& ctx) {
  const auto& name = ctx.args.optional_string("deviceName");
  log::get(log::kShell)->info("System-Audio-Gerät: {}", debug_option(name));
  *ctx.state->system_audio_device.lock() = name;
  return json(nullptr);
}

}  // namespace quillmar
