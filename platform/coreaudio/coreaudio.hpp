#pragma once
// The Core Audio, Core Foundation and Objective-C runtime calls that system-audio capture needs,
// with their usual names, types and status codes, running on the audio server:
//  - a process tap over all processes records the default playback sink's monitor in mono;
//  - an aggregate device is an object of this layer that holds its taps;
//  - an IOProc on it gets an AudioBufferList of float32 on the stream's I/O thread between
//    AudioDeviceStart and AudioDeviceStop.
// Reference counting follows the CF rules: Create/Copy give a reference the caller releases.
#include <cstddef>
#include <cstdint>

namespace quillmar::platform::coreaudio {

using OSStatus = int32_t;
using UInt32 = uint32_t;
using Float64 = double;
using Boolean = unsigned char;
using AudioObjectID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

constexpr UInt32 fourcc(const char (&c)[5]) {
  return (UInt32(uint8_t(c[0])) << 24) | (UInt32(uint8_t(c[1])) << 16) | (UInt32(uint8_t(c[2])) << 8) |
         UInt32(uint8_t(c[3]));
}

inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourcc("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourcc("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourcc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourcc("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourcc("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourcc("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourcc("!dev"));

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectPropertySelector kAudioTapPropertyUID = fourcc("tuid");
inline constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourcc("tfmt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourcc("glob");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

inline constexpr UInt32 kAudioFormatLinearPCM = fourcc("lpcm");
inline constexpr UInt32 kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;

struct AudioTimeStamp {
  Float64 mSampleTime;
  uint64_t mHostTime;
  Float64 mRateScalar;
  uint64_t mWordClockTime;
  UInt32 mFlags;
  UInt32 mReserved;
};

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

// Variable length: mNumberBuffers entries follow from mBuffers on.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                       void* inClientData);
struct OpaqueAudioDeviceIOProcID;
using AudioDeviceIOProcID = OpaqueAudioDeviceIOProcID*;

// ---- Core Foundation ----
using CFTypeRef = const void*;
using CFIndex = long;
using CFStringEncoding = UInt32;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

struct CFObject;  // every CF object of this layer
struct CFAllocator;
struct CFStringObject;
struct CFDictionaryObject;
struct CFArrayObject;
struct CFUUIDObject;
struct CFBooleanObject;
using CFAllocatorRef = const CFAllocator*;
using CFStringRef = const CFStringObject*;
using CFDictionaryRef = const CFDictionaryObject*;
using CFMutableDictionaryRef = CFDictionaryObject*;
using CFArrayRef = const CFArrayObject*;
using CFMutableArrayRef = CFArrayObject*;
using CFUUIDRef = const CFUUIDObject*;
using CFBooleanRef = const CFBooleanObject*;

// Callback tables: the kCFType ones retain what is stored and release it when removed.
struct CFDictionaryKeyCallBacks {
  CFIndex version;
  bool retains;
};
struct CFDictionaryValueCallBacks {
  CFIndex version;
  bool retains;
};
struct CFArrayCallBacks {
  CFIndex version;
  bool retains;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioSubTapUIDKey = "uid";

void CFRelease(CFTypeRef cf);
CFTypeRef CFRetain(CFTypeRef cf);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks* callBacks);
void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value);
CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
CFUUIDRef CFUUIDCreate(CFAllocatorRef alloc);
CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid);

// ---- Objective-C runtime ----
struct ObjCObject;
struct ObjCClass;
struct ObjCSelector;
using id = ObjCObject*;
using Class = ObjCClass*;
using SEL = const ObjCSelector*;

// Known classes: "CATapDescription" and "NSArray".
Class objc_getClass(const char* name);
SEL sel_registerName(const char* name);
// Messages: +[NSArray array], +[CATapDescription alloc], -[CATapDescription
// initMonoGlobalTapButExcludeProcesses:], -release.
id objc_msgSend(Class receiver, SEL op);
id objc_msgSend(id receiver, SEL op);
id objc_msgSend(id receiver, SEL op, id argument);

// ---- Core Audio ----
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
