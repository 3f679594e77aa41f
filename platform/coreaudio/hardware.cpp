// Taps, aggregate devices and their IOProcs. A tap is the default sink's monitor; an IOProc's stream
// on it delivers each block the way a device's I/O thread does.
#include <chrono>
#include <span>

#include "platform/coreaudio/detail.hpp"

namespace quillmar::platform::coreaudio {

namespace ai = quillmar::platform::audio_input;
using detail::Aggregate;
using detail::IOProc;
using detail::Tap;

namespace {

// Sixteen random bytes rendered as text by detail become a tap's uid, the value aggregate
// descriptions name under kAudioSubTapUIDKey.
std::string new_uid() {
  uint8_t bytes[16];
  detail::random_uuid(bytes);
  return detail::uuid_text(bytes);
}

// Wraps one block of mono float samples as the input list of a one-buffer AudioBufferList and
// calls the client's IOProc with the same time stamp for now, input and output. sample_time
// advances by the sample count, so blocks of 512 then 256 samples starting at 0 give the next
// block an mSampleTime of 768.
void deliver(IOProc* p, std::span<const float> samples) {
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = 1;
  list.mBuffers[0].mDataByteSize = static_cast<UInt32>(samples.size_bytes());
  // mData is a non-const pointer; the IOProc receives the list only as its input data, through a
  // const AudioBufferList pointer.
  list.mBuffers[0].mData = const_cast<float*>(samples.data());
  AudioTimeStamp now{};
  now.mSampleTime = p->sample_time;
  // The host time is steady_clock's raw tick count, in that clock's own unit.
  now.mHostTime = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  now.mRateScalar = 1.0;
  now.mFlags = 3;  // sample time and host time valid
  // No output list is passed because a tap only supplies input.
  p->proc(p->device, &now, &list, &now, nullptr, &now, p->client);
  p->sample_time += static_cast<double>(samples.size());
}

// Called with the registry locked.
IOProc* find_proc(detail::Registry& reg, AudioObjectID device, AudioDeviceIOProcID proc_id) {
  // Looks the proc up under its own device, so an id created on one aggregate is not found through
  // another.
  auto a = reg.aggregates.find(device);
  if (a == reg.aggregates.end()) return nullptr;
  auto p = a->second.procs.find(proc_id);
  return p == a->second.procs.end() ? nullptr : p->second.get();
}

}  // namespace

// ---- taps

OSStatus AudioHardwareCreateProcessTap(id inDescription, AudioObjectID* outTapID) {
  // When before_call yields a value, its status is returned before any argument is checked.
  if (auto o = detail::before_call("AudioHardwareCreateProcessTap")) return o->status;
  // Anything that is not a tap description, or one allocated but never initialised, is refused.
  auto* desc = dynamic_cast<detail::TapDescriptionInstance*>(inDescription);
  if (outTapID == nullptr || desc == nullptr || !desc->initialised) return kAudioHardwareIllegalOperationError;
  // The tap records the default output's monitor and its input rate as they are now; a later
  // change of default output does not move an existing tap.
  auto monitor = ai::default_host().default_output_monitor();
  if (!monitor) return kAudioHardwareUnspecifiedError;
  auto config = monitor.value().default_input_config();
  if (!config) return kAudioHardwareUnspecifiedError;
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  // Taps and aggregate devices draw ids from the same counter.
  const AudioObjectID tap_id = reg.next_id++;
  reg.taps.emplace(tap_id, Tap{new_uid(), monitor.value(), config.value().sample_rate});
  detail::created(ObjectKind::kProcessTap);
  *outTapID = tap_id;
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) {
  if (auto o = detail::before_call("AudioHardwareDestroyProcessTap")) return o->status;
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  // An unknown or already destroyed tap gives BadObject; aggregates that listed it keep its id,
  // and creating an IOProc on them then fails at the tap lookup.
  if (reg.taps.erase(inTapID) != 1) return kAudioHardwareBadObjectError;
  detail::released(ObjectKind::kProcessTap);
  return kAudioHardwareNoError;
}

// ---- aggregate devices

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID) {
  if (auto o = detail::before_call("AudioHardwareCreateAggregateDevice")) return o->status;
  if (inDescription == nullptr || outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
  // The UID must be a non-empty string, and a second aggregate with the same UID is refused under
  // the registry lock.
  const CFStringObject* uid = detail::as_string(detail::lookup(inDescription, kAudioAggregateDeviceUIDKey));
  if (uid == nullptr || uid->utf8.empty()) return kAudioHardwareIllegalOperationError;
  Aggregate agg;
  agg.uid = uid->utf8;
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  for (const auto& [id, a] : reg.aggregates)
    if (a.uid == agg.uid) return kAudioHardwareIllegalOperationError;
  // A tap list that is present must be an array; anything else is refused.
  auto* taps = static_cast<CFArrayRef>(detail::lookup(inDescription, kAudioAggregateDeviceTapListKey));
  if (taps != nullptr && dynamic_cast<const CFArrayObject*>(static_cast<const CFObject*>(taps)) == nullptr)
    return kAudioHardwareIllegalOperationError;
  for (CFIndex i = 0; i < CFArrayGetCount(taps); ++i) {
    // Each entry must be a dictionary holding a string under kAudioSubTapUIDKey; it adds every tap
    // with that uid, and an entry matching none fails the whole call with BadObject.
    auto* sub = dynamic_cast<const CFDictionaryObject*>(static_cast<const CFObject*>(CFArrayGetValueAtIndex(taps, i)));
    const CFStringObject* tap_uid = sub ? detail::as_string(detail::lookup(sub, kAudioSubTapUIDKey)) : nullptr;
    if (tap_uid == nullptr) return kAudioHardwareIllegalOperationError;
    bool found = false;
    for (const auto& [tap_id, tap] : reg.taps) {
      if (tap.uid == tap_uid->utf8) {
        agg.taps.push_back(tap_id);
        found = true;
      }
    }
    if (!found) return kAudioHardwareBadObjectError;
  }
  // The id is taken only after every check has passed, so a refused description leaves the
  // registry and counter unchanged.
  const AudioObjectID device = reg.next_id++;
  reg.aggregates.emplace(device, std::move(agg));
  detail::created(ObjectKind::kAggregateDevice);
  *outDeviceID = device;
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
  if (auto o = detail::before_call("AudioHardwareDestroyAggregateDevice")) return o->status;
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  auto a = reg.aggregates.find(inDeviceID);
  if (a == reg.aggregates.end()) return kAudioHardwareBadObjectError;
  // Its IOProcs' streams end with it.
  const size_t procs = a->second.procs.size();
  reg.aggregates.erase(a);
  for (size_t i = 0; i < procs; ++i) detail::released(ObjectKind::kIOProc);
  detail::released(ObjectKind::kAggregateDevice);
  return kAudioHardwareNoError;
}

// ---- IOProcs

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
  if (auto o = detail::before_call("AudioDeviceCreateIOProcID")) return o->status;
  if (inProc == nullptr || outIOProcID == nullptr) return kAudioHardwareIllegalOperationError;
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  auto a = reg.aggregates.find(inDevice);
  if (a == reg.aggregates.end()) return kAudioHardwareBadDeviceError;
  // Only the first tap in the list feeds an IOProc, so an aggregate with no taps cannot have one.
  if (a->second.taps.empty()) return kAudioHardwareIllegalOperationError;
  auto tap = reg.taps.find(a->second.taps.front());
  if (tap == reg.taps.end()) return kAudioHardwareBadObjectError;

  // The IOProc lives on the heap so its address stays fixed as the map grows; the stream callback
  // captures that address and it also becomes the proc id.
  auto p = std::make_unique<IOProc>();
  p->device = inDevice;
  p->proc = inProc;
  p->client = inClientData;
  IOProc* raw = p.get();
  // A mono stream at the tap's rate; if building it fails, p is freed on return and nothing is
  // registered.
  auto stream = tap->second.monitor.build_input_stream(
      ai::StreamConfig{1, tap->second.rate}, [raw](std::span<const float> samples) { deliver(raw, samples); }, nullptr);
  if (!stream) return kAudioHardwareUnspecifiedError;
  p->stream = std::move(stream.value());
  auto key = reinterpret_cast<AudioDeviceIOProcID>(raw);
  a->second.procs.emplace(key, std::move(p));
  detail::created(ObjectKind::kIOProc);
  *outIOProcID = key;
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
  if (auto o = detail::before_call("AudioDeviceDestroyIOProcID")) return o->status;
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  auto a = reg.aggregates.find(inDevice);
  if (a == reg.aggregates.end()) return kAudioHardwareBadDeviceError;
  // Erasing destroys the IOProc and its stream with it; an unknown id gives IllegalOperation, not
  // BadObject.
  if (a->second.procs.erase(inIOProcID) != 1) return kAudioHardwareIllegalOperationError;
  detail::released(ObjectKind::kIOProc);
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  if (auto o = detail::before_call("AudioDeviceStart")) return o->status;
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  if (reg.aggregates.count(inDevice) == 0) return kAudioHardwareBadDeviceError;
  // A null proc id succeeds after the device check without starting anything; AudioDeviceStop
  // treats it the same way.
  if (inProcID == nullptr) return kAudioHardwareNoError;
  IOProc* p = find_proc(reg, inDevice, inProcID);
  if (p == nullptr) return kAudioHardwareIllegalOperationError;
  // A failed play maps to NotRunning, whereas a failed pause in AudioDeviceStop maps to
  // Unspecified.
  return p->stream->play() ? kAudioHardwareNoError : kAudioHardwareNotRunningError;
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  if (auto o = detail::before_call("AudioDeviceStop")) return o->status;
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  if (reg.aggregates.count(inDevice) == 0) return kAudioHardwareBadDeviceError;
  if (inProcID == nullptr) return kAudioHardwareNoError;
  IOProc* p = find_proc(reg, inDevice, inProcID);
  if (p == nullptr) return kAudioHardwareIllegalOperationError;
  return p->stream->pause() ? kAudioHardwareNoError : kAudioHardwareUnspecifiedError;
}

}  // namespace quillmar::platform::coreaudio
