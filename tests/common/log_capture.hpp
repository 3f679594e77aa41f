#pragma once
// Collects the records of one log target at info level and above for the life of the object, each
// formatted "<level> <message>". Safe to read while other threads still log.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "common/log.hpp"

namespace quillmar::test {

class LogCapture {
 public:
  explicit LogCapture(const std::string& target)
      : logger_(quillmar::log::get(target)), sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %v");
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::info);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
    }
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far, each ending in a line break.
  std::string text() const {
    std::string out;
    for (const auto& line : sink_->records()) out += line;
    return out;
  }
  // Every record so far, without the line break.
  std::vector<std::string> lines() const {
    std::vector<std::string> out = sink_->records();
    for (auto& line : out)
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return out;
  }
  // Whether one record holds the text.
  bool contains(const std::string& text) const {
    for (const auto& line : sink_->records())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> records() {
      std::lock_guard hold(mutex_);
      return records_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t out;
      formatter_->format(msg, out);
      records_.emplace_back(out.data(), out.size());
    }
    void flush_() override {}

   private:
    std::vector<std::string> records_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace quillmar::test
