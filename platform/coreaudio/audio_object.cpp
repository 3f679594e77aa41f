// The registry of audio objects and the tap's properties.
#include <cstring>

#include "platform/coreaudio/detail.hpp"

namespace quillmar::platform::coreaudio {

// Built on first call; lookups here hold its mutex.
detail::Registry& detail::registry() {
  static Registry r;
  return r;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
  if (inAddress == nullptr || ioDataSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  const bool uid = inAddress->mSelector == kAudioTapPropertyUID;
  const bool format = inAddress->mSelector == kAudioTapPropertyFormat;
  std::optional<CallOverride> o;
  // The override is asked before the tap lookup, so a nonzero override status is returned even for
  // an unknown object.
  if (uid) o = detail::before_call("AudioObjectGetPropertyData", "tuid");
  if (format) o = detail::before_call("AudioObjectGetPropertyData", "tfmt");
  if (o && o->status != 0) return o->status;

  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  auto tap = reg.taps.find(inObjectID);
  // An unknown object is reported before an unsupported selector or scope.
  if (tap == reg.taps.end()) return kAudioHardwareBadObjectError;
  if (!uid && !format) return kAudioHardwareUnknownPropertyError;
  if (inAddress->mScope != kAudioObjectPropertyScopeGlobal || inAddress->mElement != kAudioObjectPropertyElementMain)
    return kAudioHardwareUnknownPropertyError;
  if (uid) {
    // The caller's buffer must hold a CFString reference, and the size written back is that exact
    // size.
    if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    // With a null_result override the call still succeeds and stores a null CFString.
    CFStringRef s = (o && o->null_result) ? nullptr : detail::make_string(tap->second.uid);
    std::memcpy(outData, &s, sizeof s);
    *ioDataSize = sizeof(CFStringRef);
    return kAudioHardwareNoError;
  }
  if (*ioDataSize < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
  AudioStreamBasicDescription d{};
  // The rate comes from the override when one is set, otherwise from the tap; the remaining fields
  // describe packed mono float32, so one frame is 4 bytes.
  d.mSampleRate = (o && o->sample_rate) ? *o->sample_rate : static_cast<double>(tap->second.rate);
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  d.mBytesPerPacket = 4;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = 4;
  d.mChannelsPerFrame = 1;
  d.mBitsPerChannel = 32;
  std::memcpy(outData, &d, sizeof d);
  *ioDataSize = sizeof d;
  return kAudioHardwareNoError;
}

}  // namespace quillmar::platform::coreaudio
