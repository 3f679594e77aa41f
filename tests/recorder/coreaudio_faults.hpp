#pragma once
// Faults and a census for the Core Audio layer, attached through its call observer for the whole
// test program: make a chosen call fail with a chosen status or yield null, watch the order of Core
// Audio calls and count the objects still alive.
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/coreaudio.hpp"

namespace quillmar::test::coreaudio_faults {

struct Fault {
  // The function's name ("AudioDeviceStart", "CFUUIDCreate", "objc_getClass", ...) or, for a message,
  // its selector ("initMonoGlobalTapButExcludeProcesses:").
  std::string call{};
  // When set, only calls with this argument match: the class name for objc_getClass, the text for
  // CFStringCreateWithCString, "tuid" or "tfmt" for AudioObjectGetPropertyData.
  std::string argument{};
  // Returned instead of the call's own result (Core Audio calls only).
  platform::coreaudio::OSStatus status = 0;
  // The call yields null (a null CF object, nil, or status 0 with a null CFString property);
  // CFStringGetCString answers false.
  bool null_result = false;
  // For the tap's format: answer this sample rate (status 0).
  std::optional<double> sample_rate{};
  int skip = 0;   // matching calls that pass before the fault hits
  int times = 1;  // calls it hits; -1 for every one
};

void inject(Fault fault);
void reset();  // removes all faults and empties the journal

// The calls that make, start, stop or take down taps, aggregate devices and IOProcs since the last
// reset, by function name, in order.
std::vector<std::string> journal();

struct Census {
  int taps = 0;
  int aggregate_devices = 0;
  int io_procs = 0;
  int cf_objects = 0;    // CF objects not yet released (constants not counted)
  int objc_objects = 0;  // Objective-C instances not yet released
};
Census census();

}  // namespace quillmar::test::coreaudio_faults
