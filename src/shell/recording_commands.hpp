#pragma once
// The recording commands: start, pause and resume the capture, and the device choices that the next
// recording uses. Each recording command takes is_recording first and holds it to the end.
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "shell/commands.hpp"

namespace quillmar {

Result<nlohmann::json> start_recording(const CommandContext& ctx);
Result<nlohmann::json> pause_recording(const CommandContext& ctx);
Result<nlohmann::json> resume_recording(const CommandContext& ctx);
// Argument `deviceName` (text or null); stored unchanged for the next start.
Result<nlohmann::json> set_audio_input(const CommandContext& ctx);
Result<nlohmann::json> set_system_audio_device(const CommandContext& ctx);

}  // namespace quillmar
