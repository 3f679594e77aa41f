// The synchronous commands: they answer at once from AppState and the audio devices.
#include "shell/app_state.hpp"
#include "shell/audio_devices.hpp"
#include "shell/commands.hpp"
#include "shell/records.hpp"

namespace quillmar {

Result<nlohmann::json> get_recording_state(const CommandContext& ctx) {
  RecordingState state;
  // On the event-loop thread: the published flags, never a wait for a running stop's transcription.
  state.recording = ctx.state->is_recording.peek();
  state.paused = ctx.state->is_paused.peek();
  return to_json(state);
}

Result<nlohmann::json> list_audio_inputs(const CommandContext&) { return nlohmann::json(input_device_names()); }

Result<nlohmann::json> check_system_audio(const CommandContext&) {
  return to_json(check_system_audio_devices(input_device_names()));
}

Result<nlohmann::json> system_audio_method(const CommandContext&) { return nlohmann::json(system_audio_method_name()); }

}  // namespace quillmar
