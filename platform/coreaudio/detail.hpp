#pragma once
// Inside the layer only: the objects behind the opaque references, the registry of taps and aggregate
// devices, and the calls that ask the observer.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_input/audio_input.hpp"
#include "platform/coreaudio/coreaudio.hpp"

namespace quillmar::platform::coreaudio {

namespace detail {
// Each asks the observer when one is set; without one they cost an atomic load.
std::optional<CallOverride> before_call(std::string_view function, std::string_view argument = {});
void created(ObjectKind kind);
void released(ObjectKind kind);
}  // namespace detail

// ---- Core Foundation objects

struct CFAllocator {};

struct CFObject {
  explicit CFObject(bool immortal = false) : immortal(immortal) {
    if (!immortal) detail::created(ObjectKind::kCFObject);
  }
  virtual ~CFObject() {
    if (!immortal) detail::released(ObjectKind::kCFObject);
  }
  std::atomic<long> refs{1};
  const bool immortal;
};

struct CFStringObject : CFObject {
  std::string utf8;
};
struct CFBooleanObject : CFObject {
  explicit CFBooleanObject(bool v) : CFObject(true), value(v) {}
  bool value;
};
struct CFUUIDObject : CFObject {
  uint8_t bytes[16] = {};
};
struct CFDictionaryObject : CFObject {
  ~CFDictionaryObject() override;
  bool retain_keys = false;
  bool retain_values = false;
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};
struct CFArrayObject : CFObject {
  ~CFArrayObject() override;
  bool retains = false;
  std::vector<CFTypeRef> values;
};

// ---- Objective-C objects

struct ObjCClass {
  std::string name;
};
struct ObjCSelector {
  std::string name;
};
struct ObjCObject {
  explicit ObjCObject(Class isa, bool immortal = false) : isa(isa), immortal(immortal) {
    if (!immortal) detail::created(ObjectKind::kObjCObject);
  }
  virtual ~ObjCObject() {
    if (!immortal) detail::released(ObjectKind::kObjCObject);
  }
  Class isa;
  const bool immortal;
  std::atomic<long> refs{1};
};

namespace detail {

CFStringRef make_string(std::string text);
// The string behind a stored value, or null when it is no CFString.
const CFStringObject* as_string(const void* value);
// The value stored under a text key.
const void* lookup(CFDictionaryRef dict, const char* key);

void random_uuid(uint8_t (&bytes)[16]);
std::string uuid_text(const uint8_t (&bytes)[16]);

struct TapDescriptionInstance : ObjCObject {
  TapDescriptionInstance();
  bool initialised = false;
  bool mono = false;
  bool global = false;
  std::vector<id> excluded;
};

// ---- the registry of audio objects

struct IOProc {
  AudioObjectID device = 0;
  AudioDeviceIOProc proc = nullptr;
  void* client = nullptr;
  double sample_time = 0;  // touched on the stream's thread only
  std::unique_ptr<audio_input::InputStream> stream;
};

struct Tap {
  std::string uid;
  audio_input::Device monitor;
  uint32_t rate = 0;
};

struct Aggregate {
  std::string uid;
  std::vector<AudioObjectID> taps;
  std::map<AudioDeviceIOProcID, std::unique_ptr<IOProc>> procs;
};

struct Registry {
  std::mutex mutex;
  AudioObjectID next_id = 100;
  std::map<AudioObjectID, Tap> taps;
  std::map<AudioObjectID, Aggregate> aggregates;
};
Registry& registry();

}  // namespace detail
}  // namespace quillmar::platform::coreaudio
