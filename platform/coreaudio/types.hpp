/*
 * Declares the Core Audio scalar aliases, status codes, property selectors and the structs that
 * the tap, aggregate-device and IOProc calls pass around. Status codes and selectors are built
 * from four-character literals at compile time by fourcc, so each constant is a plain integer
 * usable in switches and comparisons. The structs carry no behaviour; callers fill and read their
 * fields directly.
 */
#pragma once
// The plain types of Core Audio: status codes, property addresses, stream formats, time stamps and
// buffer lists, laid out as on macOS.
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

// Packs the four characters big-endian, first character in the high byte, so fourcc("abcd") is
// 0x61626364; the array-reference parameter accepts only a four-character literal plus its
// terminator.
constexpr UInt32 fourcc(const char (&c)[5]) {
  return (UInt32(uint8_t(c[0])) << 24) | (UInt32(uint8_t(c[1])) << 16) | (UInt32(uint8_t(c[2])) << 8) |
         UInt32(uint8_t(c[3]));
}

inline constexpr OSStatus kAudioHardwareNoError = 0;
// The packed value is cast to the signed OSStatus, so every error here is a non-zero status and
// only kAudioHardwareNoError is zero.
inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourcc("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourcc("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourcc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourcc("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourcc("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourcc("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourcc("!dev"));

// Zero names no object, which also matches AudioObjectID{}, the empty value of a UniqueHandle over
// object ids.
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
// Pins the layout: one 8-byte double then eight 4-byte fields make exactly 40 bytes with no
// padding.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

inline constexpr UInt32 kAudioFormatLinearPCM = fourcc("lpcm");
inline constexpr UInt32 kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;

// mFlags says which time fields are meaningful; deliver sets 3 for sample time and host time.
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
  // Declared with one entry; a list with more buffers must be allocated larger, while deliver
  // builds one with a single mono buffer.
  AudioBuffer mBuffers[1];
};

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                       void* inClientData);
// Left incomplete so IOProc ids get a pointer type of their own; AudioDeviceCreateIOProcID fills
// it with the address of its IOProc record.
struct OpaqueAudioDeviceIOProcID;
using AudioDeviceIOProcID = OpaqueAudioDeviceIOProcID*;

}  // namespace quillmar::platform::coreaudio
