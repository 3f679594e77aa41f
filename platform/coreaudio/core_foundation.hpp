#pragma once
// Core Foundation as system-audio capture uses it: strings, dictionaries, arrays, UUIDs and booleans.
// Reference counting follows the CF rules: Create/Copy give a reference the caller releases
// (CF_ptr in handles.hpp does that).
#include "platform/coreaudio/types.hpp"

namespace quillmar::platform::coreaudio {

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

}  // namespace quillmar::platform::coreaudio
