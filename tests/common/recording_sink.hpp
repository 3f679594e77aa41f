#pragma once
// An EventSink that keeps every event, for checking order and payloads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/event_sink.hpp"

namespace quillmar::test {

class RecordingSink : public EventSink {
 public:
  using Event = std::pair<std::string, nlohmann::json>;

  void emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard hold(mutex_);
      events_.emplace_back(std::string(event), payload);
    }
    changed_.notify_all();
    if (on_emit) on_emit(event);
  }

  std::vector<Event> events() const {
    std::lock_guard hold(mutex_);
    return events_;
  }

  // Waits until `count` events named one of `names` arrived; a failure naming them after the timeout.
  testing::AssertionResult wait_for(const std::vector<std::string>& names, size_t count, std::chrono::seconds timeout) {
    std::unique_lock hold(mutex_);
    size_t n = 0;
    const bool arrived = changed_.wait_for(hold, timeout, [&] {
      n = 0;
      for (const auto& e : events_) {
        for (const auto& name : names) n += e.first == name ? 1 : 0;
      }
      return n >= count;
    });
    if (arrived) return testing::AssertionSuccess();
    std::string listed;
    for (const auto& name : names) listed += (listed.empty() ? "" : " or ") + name;
    return testing::AssertionFailure() << "ran out of time (" << timeout.count() << " s) waiting for " << count
                                       << " events " << listed << "; " << n << " arrived";
  }

  // Called on the emitting thread after the event was recorded.
  std::function<void(std::string_view)> on_emit;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace quillmar::test
