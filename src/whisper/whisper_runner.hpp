#pragma once
// Turns a WAV recording into German text with whisper.cpp. The runner only remembers which model
// file to use; every transcription loads the model, runs and releases it again.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace quillmar {

class WhisperRunner {
 public:
  // Model "medium"; its path when models_dir()/ggml-medium.bin exists.
  WhisperRunner();

  // Takes over the path; the name is the file stem without its leading "ggml-" prefixes, or
  // "medium" when the path has no UTF-8 stem. The file itself is not looked at.
  void set_model_path(std::filesystem::path path);

  // The transcript (possibly empty), or a German message with the cause.
  Result<std::string> transcribe(const std::string& wav_path) const;

  // Once `flag` is set, every transcription of this runner and its copies stops early with
  // kTranscriptionCancelled (whisper.cpp is asked to abort between its graph steps).
  void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag);
  bool cancelled() const { return cancel_ && cancel_->load(); }

  const std::string& model_name() const { return model_name_; }
  const std::optional<std::filesystem::path>& model_path() const { return model_path_; }

 private:
  std::string model_name_;
  std::optional<std::filesystem::path> model_path_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

// What a cancelled transcription answers.
inline constexpr const char* kTranscriptionCancelled = "Transkription abgebrochen: Quillmar wird beendet.";

}  // namespace quillmar
