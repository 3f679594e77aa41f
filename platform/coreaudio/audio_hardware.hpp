#pragma once
// The Core Audio calls for taps, aggregate devices, their IOProcs and the tap's properties:
//  - a process tap over all processes records the default playback sink's monitor in mono;
//  - an aggregate device is an object of this layer that holds its taps;
//  - an IOProc on it gets an AudioBufferList of float32 on the stream's I/O thread between
//    AudioDeviceStart and AudioDeviceStop.
#include "platform/coreaudio/core_foundation.hpp"
#include "platform/coreaudio/objc_runtime.hpp"
#include "platform/coreaudio/types.hpp"

namespace quillmar::platform::coreaudio {

// Keys of an aggregate device's description dictionary and of its sub-tap dictionaries.
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioSubTapUIDKey = "uid";

OSStatus AudioHardwareCreateProcessTap(id inDescription, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);

}  // namespace quillmar::platform::coreaudio
