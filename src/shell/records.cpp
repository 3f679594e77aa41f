/*
 * Turns each command result record into the JSON object returned to the page; optional fields are
 * either left out or written as null.
 */
#include "shell/records.hpp"

namespace quillmar {

using nlohmann::json;

json to_json(const RecordingResult& r) {
  json out = json::object();
  // The key is absent, not null, when dual_stream is empty, as it is for a retranscription.
  if (r.dual_stream) out["dual_stream"] = *r.dual_stream;
  out["hallucination"] = r.hallucination;
  out["text"] = r.text;
  out["wav_path"] = r.wav_path;
  return out;
}

json to_json(const RecordingState& r) { return json{{"paused", r.paused}, {"recording", r.recording}}; }

json to_json(const ModelStatus& r) { return json{{"model", r.model}, {"path", r.path}, {"ready", r.ready}}; }

json to_json(const UpdateInfo& r) {
  return json{{"available", r.available},
              {"currentVersion", r.current_version},
              {"downloadUrl", r.download_url},
              {"latestVersion", r.latest_version}};
}

json to_json(const SystemAudioCheck& r) {
  json out = json::object();
  out["available"] = r.available;
  // An empty device becomes JSON null, so the "device" key is always present.
  out["device"] = r.device ? json(*r.device) : json(nullptr);
  return out;
}

}  // namespace quillmar
