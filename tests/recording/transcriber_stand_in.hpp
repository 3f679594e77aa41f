#pragma once
// The stop commands' transcription in tests. A state built with switchable_transcriber() hands each
// transcription to the stand-in installed at that moment, or to whisper.cpp when none is.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/app_state.hpp"

namespace quillmar::test {

namespace transcriber_detail {
inline std::mutex mutex;
inline std::shared_ptr<const Transcriber> installed;
}  // namespace transcriber_detail

// Installs `transcriber` for every state built with switchable_transcriber(); empty: whisper.cpp again.
inline void install_transcriber(Transcriber transcriber) {
  auto next = transcriber ? std::make_shared<const Transcriber>(std::move(transcriber)) : nullptr;
  std::lock_guard hold(transcriber_detail::mutex);
  transcriber_detail::installed = std::move(next);
}

inline Transcriber switchable_transcriber() {
  return [](const WhisperRunner& runner, const std::string& wav) -> Result<std::string> {
    std::shared_ptr<const Transcriber> current;
    {
      std::lock_guard hold(transcriber_detail::mutex);
      current = transcriber_detail::installed;
    }
    if (current) return (*current)(runner, wav);
    return transcribe_with_whisper(runner, wav);
  };
}

// Answers each transcription with the next scripted outcome (an Error is a failed transcription)
// and remembers which file it was given. Installed for the life of the object.
class ScriptedTranscriber {
 public:
  explicit ScriptedTranscriber(std::vector<Result<std::string>> outcomes)
      : outcomes_(outcomes.begin(), outcomes.end()) {
    install_transcriber([this](const WhisperRunner&, const std::string& wav) { return next(wav); });
  }
  ~ScriptedTranscriber() { install_transcriber({}); }

  std::vector<std::string> files() const {
    std::lock_guard hold(mutex_);
    return files_;
  }
  // Called inside the transcription, with the runner's lock held.
  std::function<void(const std::string& wav)> during;

 private:
  Result<std::string> next(const std::string& wav) {
    if (during) during(wav);
    std::lock_guard hold(mutex_);
    files_.push_back(wav);
    if (outcomes_.empty()) return Error{"no scripted outcome left"};
    auto out = outcomes_.front();
    outcomes_.pop_front();
    return out;
  }

  mutable std::mutex mutex_;
  std::deque<Result<std::string>> outcomes_;
  std::vector<std::string> files_;
};

}  // namespace quillmar::test
