/*
 * Keeps one global Observer registered as the Core Audio layer's call observer for the program's
 * whole run. Before each call, before_call journals the hardware and device functions and returns
 * the override of the first injected fault that matches. created and released keep a live count
 * for each object kind. The free functions inject, reset, journal and census only forward to that
 * object.
 */
#include "coreaudio_faults.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <string_view>

namespace quillmar::test::coreaudio_faults {
namespace {

namespace ca = platform::coreaudio;

class Observer final : public ca::CallObserver {
 public:
  Observer() { ca::set_call_observer(this); }
  ~Observer() override { ca::set_call_observer(nullptr); }

  std::optional<ca::CallOverride> before_call(std::string_view function, std::string_view argument) override {
    std::lock_guard lock(mutex_);
    if (function.starts_with("AudioHardware") || function.starts_with("AudioDevice")) journal_.emplace_back(function);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      // An empty argument in a fault matches every argument of that call.
      if (it->call != function || (!it->argument.empty() && it->argument != argument)) continue;
      // Calls that skip lets through still use up the fault's skip count, but they are not hit.
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      // The override is copied out first, because erase below invalidates the iterator.
      const ca::CallOverride hit{it->status, it->null_result, it->sample_rate};
      // Only a positive count reaching zero removes the fault; with -1 (or 0) it stays and hits
      // every matching call.
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      return hit;
    }
    return std::nullopt;
  }
  // The counters are atomics updated outside the mutex, since objects may be created or released
  // on any thread.
  void created(ca::ObjectKind kind) override { ++live_[static_cast<size_t>(kind)]; }
  void released(ca::ObjectKind kind) override { --live_[static_cast<size_t>(kind)]; }

  void inject(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
  }
  void reset() {
    std::lock_guard lock(mutex_);
    // Live counts are kept on reset, so the census keeps counting across tests.
    faults_.clear();
    journal_.clear();
  }
  std::vector<std::string> journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  int live(ca::ObjectKind kind) const { return live_[static_cast<size_t>(kind)].load(); }

 private:
  std::mutex mutex_;
  std::vector<Fault> faults_;
  std::vector<std::string> journal_;
  // One counter per object kind, which takes kObjCObject to be the last kind.
  std::array<std::atomic<int>, static_cast<size_t>(ca::ObjectKind::kObjCObject) + 1> live_{};
};

// Set before main, so that every object of the layer is counted.
Observer g_observer;

}  // namespace

void inject(Fault fault) { g_observer.inject(std::move(fault)); }
void reset() { g_observer.reset(); }
std::vector<std::string> journal() { return g_observer.journal(); }

Census census() {
  Census c;
  c.taps = g_observer.live(ca::ObjectKind::kProcessTap);
  c.aggregate_devices = g_observer.live(ca::ObjectKind::kAggregateDevice);
  c.io_procs = g_observer.live(ca::ObjectKind::kIOProc);
  c.cf_objects = g_observer.live(ca::ObjectKind::kCFObject);
  c.objc_objects = g_observer.live(ca::ObjectKind::kObjCObject);
  return c;
}

}  // namespace quillmar::test::coreaudio_faults
