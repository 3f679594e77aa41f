#pragma once
// The structured command results. Each becomes a JSON object whose keys come out sorted by their
// bytes (nlohmann::json keeps object keys in a sorted map).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillmar {

struct RecordingResult {
  std::string text;
  std::string wav_path;
  bool hallucination = false;
  // Only stop_recording reports it; retranscribe_recording leaves it out.
  std::optional<bool> dual_stream;
};

struct RecordingState {
  bool recording = false;
  bool paused = false;
};

struct ModelStatus {
  std::string model;
  std::string path;  // "" when the runner has none
  bool ready = false;
};

struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string download_url;
  std::string latest_version;
};

struct SystemAudioCheck {
  bool available = false;
  std::optional<std::string> device;  // null when none was found
};

nlohmann::json to_json(const RecordingResult& r);
nlohmann::json to_json(const RecordingState& r);
nlohmann::json to_json(const ModelStatus& r);
nlohmann::json to_json(const UpdateInfo& r);
nlohmann::json to_json(const SystemAudioCheck& r);

}  // namespace quillmar
