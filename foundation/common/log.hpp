#pragma once
// One leveled log for the whole process, one spdlog logger per target, all to stderr.
// The threshold comes from QUILLMAR_LOG (error, warn, info, debug, trace, off); default: errors only.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace quillmar::log {

inline constexpr const char* kShell = "quillmar_desktop_lib";
inline constexpr const char* kRecorder = "quillmar_desktop_lib::recorder";
inline constexpr const char* kProcessTap = "quillmar_desktop_lib::process_tap";
inline constexpr const char* kAudioProcessing = "quillmar_desktop_lib::audio_processing";
inline constexpr const char* kVad = "quillmar_desktop_lib::vad";
inline constexpr const char* kWhisper = "quillmar_desktop_lib::whisper";

// Reads the threshold from the environment once more; safe to call repeatedly.
void init_from_env();

// The logger for a target, created on first use with the current threshold.
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace quillmar::log
