#pragma once
// Shared by the recording tests: the transcription stand-in, file listings and the generated model.
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_support.hpp"
#include "shell/stop_commands.hpp"

namespace quillmar::test {

// Answers each transcription with the next scripted outcome (an Error is a failed transcription)
// and remembers which file it was given; with `run_real`, whisper.cpp runs first on the file and
// its result is kept too. Installed for the life of the object.
class ScriptedTranscriber {
 public:
  explicit ScriptedTranscriber(std::vector<Result<std::string>> outcomes, bool run_real = false)
      : outcomes_(outcomes.begin(), outcomes.end()), run_real_(run_real) {
    set_transcriber_for_tests([this](const WhisperRunner& runner, const std::string& wav) { return next(runner, wav); });
  }
  ~ScriptedTranscriber() { set_transcriber_for_tests({}); }

  std::vector<std::string> files() const {
    std::lock_guard hold(mutex_);
    return files_;
  }
  std::vector<Result<std::string>> real_results() const {
    std::lock_guard hold(mutex_);
    return real_;
  }
  // Called inside the transcription, with the runner's lock held.
  std::function<void(const std::string& wav)> during;

 private:
  Result<std::string> next(const WhisperRunner& runner, const std::string& wav) {
    std::optional<Result<std::string>> real;
    if (run_real_) real = runner.transcribe(wav);
    if (during) during(wav);
    std::lock_guard hold(mutex_);
    files_.push_back(wav);
    if (real) real_.push_back(*real);
    if (outcomes_.empty()) return Error{"no scripted outcome left"};
    auto out = outcomes_.front();
    outcomes_.pop_front();
    return out;
  }

  mutable std::mutex mutex_;
  std::deque<Result<std::string>> outcomes_;
  bool run_real_;
  std::vector<std::string> files_;
  std::vector<Result<std::string>> real_;
};

// Names of the entries in a directory, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const std::filesystem::path& dir, const std::string& extension = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (extension.empty() || e.path().extension() == extension) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The generated random-weight model (tests/tools/make_test_model).
inline void write_test_model(const std::filesystem::path& path, bool tiny = false) {
  std::filesystem::create_directories(path.parent_path());
  std::vector<std::string> args{path.string()};
  if (tiny) args.push_back("--tiny");
  run_ok(MAKE_TEST_MODEL_PATH, args);
}

}  // namespace quillmar::test
