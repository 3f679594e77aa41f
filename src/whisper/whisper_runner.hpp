#pragma once
// Turns a WAV recording into German text with whisper.cpp. The runner only remembers which model
// file to use; every transcription loads the model, runs and releases it again.
#include <filesystem>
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

  const std::string& model_name() const { return model_name_; }
  const std::optional<std::filesystem::path>& model_path() const { return model_path_; }

 private:
  std::string model_name_;
  std::optional<std::filesystem::path> model_path_;
};

}  // namespace quillmar
