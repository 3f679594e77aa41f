/*
 * Each constant is the literal event name passed to emit; the pages must listen for exactly the
 * same text.
 */
#pragma once
// The names of the events the program sends to its pages.
namespace quillmar::events {

inline constexpr const char* kShortcutStartRecording = "shortcut-start-recording";
inline constexpr const char* kShortcutStopRecording = "shortcut-stop-recording";
inline constexpr const char* kTranscribeStatus = "transcribe-status";
inline constexpr const char* kTranscriptSaved = "transcript-saved";
inline constexpr const char* kModelDownloadStart = "model-download-start";
inline constexpr const char* kModelDownloadProgress = "model-download-progress";
inline constexpr const char* kModelDownloadDone = "model-download-done";
inline constexpr const char* kModelDownloadError = "model-download-error";
// Carries a whole percent from 0 to 100 during the BlackHole download; 100 is sent once, when the
// transfer ends.
inline constexpr const char* kBlackholeDownloadProgress = "blackhole-download-progress";
inline constexpr const char* kBlackholeInstallDone = "blackhole-install-done";

}  // namespace quillmar::events
