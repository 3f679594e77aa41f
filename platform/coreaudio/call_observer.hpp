#pragma once
// The layer's one point of observation: when an observer is set, each interceptable call asks it first
// and each object of the layer reports its birth and end. The product sets none, so the calls do
// their own work and nothing is counted.
#include <optional>
#include <string_view>

#include "platform/coreaudio/types.hpp"

namespace quillmar::platform::coreaudio {

// What a call answers in place of its own work.
struct CallOverride {
  // A Core Audio call returns this status and does nothing else (the tap's properties only when it is
  // not 0).
  OSStatus status = kAudioHardwareNoError;
  // The call yields null (a null CF object, nil, or status 0 with a null CFString property);
  // CFStringGetCString answers false.
  bool null_result = false;
  // The tap's format answers this sample rate (status 0).
  std::optional<double> sample_rate{};
};

enum class ObjectKind { kProcessTap, kAggregateDevice, kIOProc, kCFObject, kObjCObject };

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // Before a call: `function` is the function's name ("AudioDeviceStart", "CFUUIDCreate",
  // "objc_getClass", ...) or, for a message, its selector ("initMonoGlobalTapButExcludeProcesses:");
  // `argument` tells calls of one function apart: the class name for objc_getClass, the text for
  // CFStringCreateWithCString and CFStringGetCString, "tuid" or "tfmt" for AudioObjectGetPropertyData.
  virtual std::optional<CallOverride> before_call(std::string_view function, std::string_view argument) = 0;
  // A tap, aggregate device, IOProc, CF object or Objective-C instance came to be or went (constants
  // and shared immutable instances are not reported).
  virtual void created(ObjectKind kind) = 0;
  virtual void released(ObjectKind kind) = 0;
};

// Null clears it. The observer must outlive every object of the layer made while it is set.
void set_call_observer(CallObserver* observer);

}  // namespace quillmar::platform::coreaudio
