#pragma once
// The Core Audio, Core Foundation and Objective-C runtime calls that system-audio capture needs,
// with their usual names, types and status codes, running on the audio server. One header for all:
//  - types.hpp            status codes, property addresses, stream formats, buffer lists
//  - core_foundation.hpp  CF strings, dictionaries, arrays, UUIDs (Create/Copy: the caller releases)
//  - objc_runtime.hpp     the class and message look-ups that make a tap description
//  - audio_hardware.hpp   taps, aggregate devices, IOProcs and the tap's properties
//  - handles.hpp          owning handles: CF_ptr and the tap, device and IOProc handles
//  - call_observer.hpp    the one point where calls can be watched or answered instead
#include "platform/coreaudio/audio_hardware.hpp"
#include "platform/coreaudio/call_observer.hpp"
#include "platform/coreaudio/core_foundation.hpp"
#include "platform/coreaudio/handles.hpp"
#include "platform/coreaudio/objc_runtime.hpp"
#include "platform/coreaudio/types.hpp"
