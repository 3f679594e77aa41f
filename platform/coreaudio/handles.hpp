#pragma once
// Owning handles for what the Create calls give: each releases its object once, when it goes, with the
// call that kind of object needs. Handles declared in build order come down in reverse.
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/coreaudio/audio_hardware.hpp"
#include "platform/coreaudio/core_foundation.hpp"

namespace quillmar::platform::coreaudio {

struct CFReleaser {
  void operator()(CFTypeRef cf) const { CFRelease(cf); }
};

// A CF reference owned once, e.g. CF_ptr<CFStringRef>; null holds nothing.
template <typename Ref>
using CF_ptr = std::unique_ptr<std::remove_pointer_t<Ref>, CFReleaser>;

// An object named by a plain value (an AudioObjectID, an IOProc id); T{} holds nothing.
template <typename T, typename Releaser>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(T value, Releaser releaser = {}) : value_(value), releaser_(std::move(releaser)) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept
      : value_(std::exchange(other.value_, T{})), releaser_(std::move(other.releaser_)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, T{});
      releaser_ = std::move(other.releaser_);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  T get() const { return value_; }
  explicit operator bool() const { return value_ != T{}; }
  void reset() {
    if (value_ != T{}) releaser_(std::exchange(value_, T{}));
  }

 private:
  T value_{};
  Releaser releaser_{};
};

struct ProcessTapReleaser {
  void operator()(AudioObjectID tap) const { AudioHardwareDestroyProcessTap(tap); }
};
struct AggregateDeviceReleaser {
  void operator()(AudioObjectID device) const { AudioHardwareDestroyAggregateDevice(device); }
};
// An IOProc id is only meaningful with its device.
struct IOProcReleaser {
  AudioObjectID device = kAudioObjectUnknown;
  void operator()(AudioDeviceIOProcID proc) const { AudioDeviceDestroyIOProcID(device, proc); }
};

using ProcessTapHandle = UniqueHandle<AudioObjectID, ProcessTapReleaser>;
using AggregateDeviceHandle = UniqueHandle<AudioObjectID, AggregateDeviceReleaser>;
using IOProcHandle = UniqueHandle<AudioDeviceIOProcID, IOProcReleaser>;

}  // namespace quillmar::platform::coreaudio
