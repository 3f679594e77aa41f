/*
 * Implements the Core Foundation, Objective-C runtime and Core Audio tap calls in process, with
 * the usual names and status codes. CF and Objective-C objects are reference counted; taps and
 * aggregate devices live in id-keyed maps guarded by one mutex. Capture follows a fixed order: a
 * tap description is made by alloc and init, then come the tap, then an aggregate device naming
 * the tap's UID, then an IOProc whose input stream on the default output monitor feeds the
 * callback. Every hardware call is journaled and first asks the hook for an injected fault, and
 * live object counts feed the census.
 */
#include "platform/coreaudio/coreaudio.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/audio_input/audio_input.hpp"
#include "platform/coreaudio/test_hook.hpp"

namespace quillmar::platform::coreaudio {

namespace ai = quillmar::platform::audio_input;

// ---------------------------------------------------------------- test hook

namespace test_hook {
namespace {
// Guards g_faults and g_journal only; the live counters below are atomics and need no lock.
std::mutex g_hook_mutex;
// Faults in injection order; the first one that matches a call wins.
std::vector<Fault> g_faults;
// Names of the hardware calls in call order, filled by record().
std::vector<std::string> g_journal;
// Live non-immortal CF objects, counted by CFObject's constructor and destructor.
std::atomic<int> g_cf_live{0};
std::atomic<int> g_objc_live{0};
}  // namespace

// Appends, so a fault injected later only acts on calls that earlier matching faults let through.
void inject(Fault fault) {
  std::lock_guard lock(g_hook_mutex);
  g_faults.push_back(std::move(fault));
}

// Leaves the live-object counters untouched, since they track objects that may still exist.
void reset() {
  std::lock_guard lock(g_hook_mutex);
  g_faults.clear();
  g_journal.clear();
}

std::vector<std::string> journal() {
  std::lock_guard lock(g_hook_mutex);
  return g_journal;
}

}  // namespace test_hook

namespace {

// Returns the first fault whose call matches and whose argument is empty or equal to the given
// one. A match with skip left uses one skip and is passed over. A fault with times above zero is
// erased when times reaches zero; one with times at zero or below stays for good. Example: skip 1,
// times 2 lets the first matching call through, answers the next two and then is gone.
std::optional<test_hook::Fault> fault_for(const char* call, const std::string& argument = {}) {
  std::lock_guard lock(test_hook::g_hook_mutex);
  for (auto it = test_hook::g_faults.begin(); it != test_hook::g_faults.end(); ++it) {
    if (it->call != call || (!it->argument.empty() && it->argument != argument)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    test_hook::Fault hit = *it;
    if (it->times > 0 && --it->times == 0) test_hook::g_faults.erase(it);
    return hit;
  }
  return std::nullopt;
}

// Only the Audio Hardware and IOProc calls journal themselves, and they do so before their fault
// check, so faulted calls still appear.
void record(const char* call) {
  std::lock_guard lock(test_hook::g_hook_mutex);
  test_hook::g_journal.emplace_back(call);
}

}  // namespace

// ---------------------------------------------------------------- Core Foundation

struct CFAllocator {};

// Every object starts with one reference, the one a Create call hands to its caller. Immortal
// objects are never counted or freed.
struct CFObject {
  explicit CFObject(bool immortal = false) : immortal(immortal) {
    if (!immortal) ++test_hook::g_cf_live;
  }
  virtual ~CFObject() {
    if (!immortal) --test_hook::g_cf_live;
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

namespace {

CFObject* object_of(CFTypeRef cf) { return const_cast<CFObject*>(static_cast<const CFObject*>(cf)); }

// Same pointer, or two CFStrings with equal text; distinct objects of any other kind never compare
// equal.
bool cf_equal(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  auto* sa = dynamic_cast<const CFStringObject*>(static_cast<const CFObject*>(a));
  auto* sb = dynamic_cast<const CFStringObject*>(static_cast<const CFObject*>(b));
  return sa && sb && sa->utf8 == sb->utf8;
}

// Rejects truncated sequences, lone continuation bytes, overlong forms, surrogates and code points
// above 0x10FFFF. Example: C3 A9 builds 0x03 then 0xE9, which is at least 0x80, so it passes; C0
// 80 builds 0, below 0x80, so it fails.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so that index must lie inside the string.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point each length may encode, indexed by the count of continuation bytes.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The returned string holds one reference, which the caller owns.
CFStringRef make_string(std::string text) {
  auto* s = new CFStringObject();
  s->utf8 = std::move(text);
  return s;
}

}  // namespace

// Entries are searched linearly with cf_equal, so string keys match by text. On destruction the
// entries are released only as the callbacks retained them.
struct CFDictionaryObject : CFObject {
  ~CFDictionaryObject() override {
    for (auto& [k, v] : entries) {
      if (retain_keys) CFRelease(k);
      if (retain_values) CFRelease(v);
    }
  }
  bool retain_keys = false;
  bool retain_values = false;
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};

// Releases its values on destruction only when it was created with retaining callbacks.
struct CFArrayObject : CFObject {
  ~CFArrayObject() override {
    if (retains)
      for (CFTypeRef v : values) CFRelease(v);
  }
  bool retains = false;
  std::vector<CFTypeRef> values;
};

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0, true};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0, true};
const CFArrayCallBacks kCFTypeArrayCallBacks{0, true};
namespace {
// Immortal, so CFRetain and CFRelease leave these untouched and they outlive every user.
CFBooleanObject g_true(true);
CFBooleanObject g_false(false);
}  // namespace
const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;

// fetch_sub returns the count before the decrement, so the object is deleted exactly when the last
// reference goes.
void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) std::abort();  // as on the real system: releasing NULL is a crash
  CFObject* o = object_of(cf);
  if (o->immortal) return;
  if (o->refs.fetch_sub(1) == 1) delete o;
}

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf == nullptr) std::abort();
  CFObject* o = object_of(cf);
  if (!o->immortal) ++o->refs;
  return cf;
}

// An injected fault is matched against the text. Any encoding other than UTF-8, or bytes that are
// not valid UTF-8, yield null.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr) return nullptr;
  std::string text(cStr);
  if (auto f = fault_for("CFStringCreateWithCString", text); f && f->null_result) return nullptr;
  if (encoding != kCFStringEncodingUTF8 || !valid_utf8(text)) return nullptr;
  return make_string(std::move(text));
}

// Needs room for the text plus its terminator: "abc" needs bufferSize of at least 4. On any
// failure the buffer is not written.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (theString == nullptr || buffer == nullptr || bufferSize <= 0) return false;
  if (auto f = fault_for("CFStringGetCString", theString->utf8); f && f->null_result) return false;
  if (encoding != kCFStringEncodingUTF8) return false;
  if (theString->utf8.size() + 1 > static_cast<size_t>(bufferSize)) return false;
  std::memcpy(buffer, theString->utf8.data(), theString->utf8.size());
  buffer[theString->utf8.size()] = '\0';
  return true;
}

// Null callbacks mean neither keys nor values are retained, and the dictionary then releases
// nothing.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  if (auto f = fault_for("CFDictionaryCreateMutable"); f && f->null_result) return nullptr;
  auto* d = new CFDictionaryObject();
  d->retain_keys = keyCallBacks != nullptr && keyCallBacks->retains;
  d->retain_values = valueCallBacks != nullptr && valueCallBacks->retains;
  return d;
}

// The new value is retained before any old one is released, so setting the value a key already
// holds never drops its count to zero. On replacement the stored key is kept, and the passed key
// is retained only when a new entry is added.
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  if (theDict == nullptr || key == nullptr || value == nullptr) std::abort();
  if (theDict->retain_values) CFRetain(value);
  for (auto& [k, v] : theDict->entries) {
    if (cf_equal(k, key)) {
      if (theDict->retain_values) CFRelease(v);
      v = value;
      return;
    }
  }
  if (theDict->retain_keys) CFRetain(key);
  theDict->entries.emplace_back(key, value);
}

// A null dictionary or a key with no entry gives null.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  if (theDict == nullptr) return nullptr;
  for (const auto& [k, v] : theDict->entries)
    if (cf_equal(k, key)) return v;
  return nullptr;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
  if (auto f = fault_for("CFArrayCreateMutable"); f && f->null_result) return nullptr;
  auto* a = new CFArrayObject();
  a->retains = callBacks != nullptr && callBacks->retains;
  return a;
}

// With retaining callbacks a null value reaches CFRetain and aborts.
void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value) {
  if (theArray == nullptr) std::abort();
  if (theArray->retains) CFRetain(value);
  theArray->values.push_back(value);
}

// A null array counts as empty, so loops over an absent array run zero times.
CFIndex CFArrayGetCount(CFArrayRef theArray) { return theArray ? static_cast<CFIndex>(theArray->values.size()) : 0; }

// Out-of-range or negative indexes give null instead of failing.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  if (theArray == nullptr || idx < 0 || static_cast<size_t>(idx) >= theArray->values.size()) return nullptr;
  return theArray->values[static_cast<size_t>(idx)];
}

namespace {

// One generator shared under a mutex. Byte 6 gets version 4 in its high nibble; byte 8 gets the
// RFC 4122 variant bits 10.
void random_uuid(uint8_t (&bytes)[16]) {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
}

// Uppercase hex in 8-4-4-4-12 groups: 36 characters plus the terminator fill the 37-byte buffer.
std::string uuid_text(const uint8_t (&b)[16]) {
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
  if (auto f = fault_for("CFUUIDCreate"); f && f->null_result) return nullptr;
  auto* u = new CFUUIDObject();
  random_uuid(u->bytes);
  return u;
}

// The text is a new string that the caller releases; the UUID itself is not consumed.
CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  if (uuid == nullptr) return nullptr;
  if (auto f = fault_for("CFUUIDCreateString"); f && f->null_result) return nullptr;
  return make_string(uuid_text(uuid->bytes));
}

// ---------------------------------------------------------------- Objective-C runtime

struct ObjCClass {
  std::string name;
};
struct ObjCSelector {
  std::string name;
};
// Counted like CFObject, but freed through release_object when a release message drops the last
// reference.
struct ObjCObject {
  explicit ObjCObject(Class isa, bool immortal = false) : isa(isa), immortal(immortal) {
    if (!immortal) ++test_hook::g_objc_live;
  }
  virtual ~ObjCObject() {
    if (!immortal) --test_hook::g_objc_live;
  }
  Class isa;
  const bool immortal;
  std::atomic<long> refs{1};
};

namespace {

// The only two class names objc_getClass resolves.
ObjCClass g_tap_description_class{"CATapDescription"};
ObjCClass g_array_class{"NSArray"};

struct ArrayInstance : ObjCObject {
  ArrayInstance() : ObjCObject(&g_array_class, true) {}
  std::vector<id> items;
};
// The empty array handed out for every array message; immortal, so releasing it does nothing.
ArrayInstance g_empty_array;

struct TapDescriptionInstance : ObjCObject {
  TapDescriptionInstance() : ObjCObject(&g_tap_description_class) {}
  bool initialised = false;
  bool mono = false;
  bool global = false;
  std::vector<id> excluded;
};

// Nil and immortal objects are ignored; otherwise the last release deletes.
void release_object(id o) {
  if (o == nullptr || o->immortal) return;
  if (o->refs.fetch_sub(1) == 1) delete o;
}

}  // namespace

Class objc_getClass(const char* name) {
  if (name == nullptr) return nullptr;
  if (auto f = fault_for("objc_getClass", name); f && f->null_result) return nullptr;
  if (g_tap_description_class.name == name) return &g_tap_description_class;
  if (g_array_class.name == name) return &g_array_class;
  return nullptr;
}

// Interned: the same name always yields the same pointer, and unique_ptr keeps each selector's
// address fixed while the map rehashes.
SEL sel_registerName(const char* name) {
  static std::mutex m;
  static std::unordered_map<std::string, std::unique_ptr<ObjCSelector>> selectors;
  std::lock_guard lock(m);
  auto& slot = selectors[name];
  if (!slot) slot = std::make_unique<ObjCSelector>(ObjCSelector{name});
  return slot.get();
}

// Faults are keyed by selector name, so one fault on "alloc" or "array" can fail that message.
id objc_msgSend(Class receiver, SEL op) {
  if (receiver == nullptr || op == nullptr) return nullptr;  // messages to nil answer nil
  if (auto f = fault_for(op->name.c_str()); f && f->null_result) return nullptr;
  if (receiver == &g_array_class && op->name == "array") return &g_empty_array;  // immutable, so shared
  if (receiver == &g_tap_description_class && op->name == "alloc") return new TapDescriptionInstance();
  return nullptr;
}

// Only release has an effect here; every other one-argument message answers nil.
id objc_msgSend(id receiver, SEL op) {
  if (receiver == nullptr || op == nullptr) return nullptr;
  if (op->name == "release") release_object(receiver);
  return nullptr;
}

// Calls the init only on a tap description not yet initialised; other receivers get nil and keep
// their reference. A fault or a non-array argument makes the init release the receiver, so the
// caller must not release it again. A nil argument excludes nothing.
id objc_msgSend(id receiver, SEL op, id argument) {
  if (receiver == nullptr || op == nullptr) return nullptr;
  auto* desc = dynamic_cast<TapDescriptionInstance*>(receiver);
  if (desc == nullptr || op->name != "initMonoGlobalTapButExcludeProcesses:" || desc->initialised) return nullptr;
  auto* list = dynamic_cast<ArrayInstance*>(argument);
  if (auto f = fault_for(op->name.c_str()); (f && f->null_result) || (argument != nullptr && list == nullptr)) {
    release_object(desc);  // a failing init frees the instance
    return nullptr;
  }
  desc->initialised = true;
  desc->mono = true;
  desc->global = true;
  if (list) desc->excluded = list->items;
  return desc;
}

// ---------------------------------------------------------------- Core Audio objects

namespace {

// One registered callback, together with the input stream that drives it.
struct IOProc {
  AudioObjectID device = 0;
  AudioDeviceIOProc proc = nullptr;
  void* client = nullptr;
  double sample_time = 0;  // touched on the stream's thread only
  std::unique_ptr<ai::InputStream> stream;
};

// The rate comes from the monitor device's default input config when the tap is created.
struct Tap {
  std::string uid;
  ai::Device monitor;
  uint32_t rate = 0;
};

// The ids in procs are the IOProcs' own addresses, so they stay unique while each IOProc is alive.
struct Aggregate {
  std::string uid;
  std::vector<AudioObjectID> taps;
  std::map<AudioDeviceIOProcID, std::unique_ptr<IOProc>> procs;
};

// Guards g_next_id and both maps. Taps and aggregate devices draw ids from the same counter,
// starting at 100.
std::mutex g_mutex;
AudioObjectID g_next_id = 100;
std::map<AudioObjectID, Tap> g_taps;
std::map<AudioObjectID, Aggregate> g_aggregates;

std::string new_uid() {
  uint8_t bytes[16];
  random_uuid(bytes);
  return uuid_text(bytes);
}

const CFStringObject* as_string(const void* v) {
  return v ? dynamic_cast<const CFStringObject*>(static_cast<const CFObject*>(v)) : nullptr;
}

// The stack key is never released, and cf_equal compares string keys by text, so its address never
// matters.
const void* lookup(CFDictionaryRef d, const char* key) {
  CFStringObject k;
  k.utf8 = key;
  k.refs = 2;  // a probe on the stack, never released
  return CFDictionaryGetValue(d, &k);
}

// Delivers one block to the IOProc the way the device's I/O thread does.
void deliver(IOProc* p, std::span<const float> samples) {
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = 1;
  list.mBuffers[0].mDataByteSize = static_cast<UInt32>(samples.size_bytes());
  list.mBuffers[0].mData = const_cast<float*>(samples.data());
  AudioTimeStamp now{};
  now.mSampleTime = p->sample_time;
  now.mHostTime = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  now.mRateScalar = 1.0;
  now.mFlags = 3;  // sample time and host time valid
  p->proc(p->device, &now, &list, &now, nullptr, &now, p->client);
  p->sample_time += static_cast<double>(samples.size());
}

// Reads g_aggregates, so callers must hold g_mutex.
IOProc* find_proc(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  auto a = g_aggregates.find(device);
  if (a == g_aggregates.end()) return nullptr;
  auto p = a->second.procs.find(proc_id);
  return p == a->second.procs.end() ? nullptr : p->second.get();
}

}  // namespace

namespace test_hook {
// The registry counts are taken under the lock, but the object counters are loaded separately and
// can move between reads.
Census census() {
  Census c;
  std::lock_guard lock(g_mutex);
  c.taps = static_cast<int>(g_taps.size());
  c.aggregate_devices = static_cast<int>(g_aggregates.size());
  for (const auto& [id, a] : g_aggregates) c.io_procs += static_cast<int>(a.procs.size());
  c.cf_objects = g_cf_live.load();
  c.objc_objects = g_objc_live.load();
  return c;
}
}  // namespace test_hook

// Any matched fault returns its status before validation. The description must be an initialised
// tap description, and it is neither retained nor consumed. Capture comes from the default host's
// default output monitor at the rate of its default input config.
OSStatus AudioHardwareCreateProcessTap(id inDescription, AudioObjectID* outTapID) {
  record("AudioHardwareCreateProcessTap");
  if (auto f = fault_for("AudioHardwareCreateProcessTap")) return f->status;
  auto* desc = dynamic_cast<TapDescriptionInstance*>(inDescription);
  if (outTapID == nullptr || desc == nullptr || !desc->initialised) return kAudioHardwareIllegalOperationError;
  auto monitor = ai::default_host().default_output_monitor();
  if (!monitor) return kAudioHardwareUnspecifiedError;
  auto config = monitor.value().default_input_config();
  if (!config) return kAudioHardwareUnspecifiedError;
  std::lock_guard lock(g_mutex);
  const AudioObjectID tap_id = g_next_id++;
  g_taps.emplace(tap_id, Tap{new_uid(), monitor.value(), config.value().sample_rate});
  *outTapID = tap_id;
  return kAudioHardwareNoError;
}

// Aggregates that listed the tap keep its id; a later AudioDeviceCreateIOProcID on them reports a
// bad object.
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) {
  record("AudioHardwareDestroyProcessTap");
  if (auto f = fault_for("AudioHardwareDestroyProcessTap")) return f->status;
  std::lock_guard lock(g_mutex);
  return g_taps.erase(inTapID) == 1 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Answers only the tap UID and format on global scope, main element. Faults use the arguments
// "tuid" and "tfmt": a nonzero status is returned at once, a null result makes the UID null, and a
// sample rate overrides the tap's own.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
  if (inAddress == nullptr || ioDataSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  const bool uid = inAddress->mSelector == kAudioTapPropertyUID;
  const bool format = inAddress->mSelector == kAudioTapPropertyFormat;
  std::optional<test_hook::Fault> f;
  if (uid) f = fault_for("AudioObjectGetPropertyData", "tuid");
  if (format) f = fault_for("AudioObjectGetPropertyData", "tfmt");
  if (f && f->status != 0) return f->status;

  std::lock_guard lock(g_mutex);
  auto tap = g_taps.find(inObjectID);
  if (tap == g_taps.end()) return kAudioHardwareBadObjectError;
  if (!uid && !format) return kAudioHardwareUnknownPropertyError;
  if (inAddress->mScope != kAudioObjectPropertyScopeGlobal || inAddress->mElement != kAudioObjectPropertyElementMain)
    return kAudioHardwareUnknownPropertyError;
  if (uid) {
    if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    // A new string each call, with one reference the caller must release.
    CFStringRef s = (f && f->null_result) ? nullptr : make_string(tap->second.uid);
    std::memcpy(outData, &s, sizeof s);
    *ioDataSize = sizeof(CFStringRef);
    return kAudioHardwareNoError;
  }
  // Mono packed 32-bit float, so a frame and a packet are each 4 bytes.
  if (*ioDataSize < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
  AudioStreamBasicDescription d{};
  d.mSampleRate = (f && f->sample_rate) ? *f->sample_rate : static_cast<double>(tap->second.rate);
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

// Needs a non-empty UID not used by another aggregate. The tap list may be absent; each entry must
// be a dictionary whose sub-tap UID names an existing tap, and every tap with that UID is added.
// An id is taken only on success, and the dictionary is not kept.
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID) {
  record("AudioHardwareCreateAggregateDevice");
  if (auto f = fault_for("AudioHardwareCreateAggregateDevice")) return f->status;
  if (inDescription == nullptr || outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
  const CFStringObject* uid = as_string(lookup(inDescription, kAudioAggregateDeviceUIDKey));
  if (uid == nullptr || uid->utf8.empty()) return kAudioHardwareIllegalOperationError;
  Aggregate agg;
  agg.uid = uid->utf8;
  std::lock_guard lock(g_mutex);
  for (const auto& [id, a] : g_aggregates)
    if (a.uid == agg.uid) return kAudioHardwareIllegalOperationError;
  auto* taps = static_cast<CFArrayRef>(lookup(inDescription, kAudioAggregateDeviceTapListKey));
  if (taps != nullptr && dynamic_cast<const CFArrayObject*>(static_cast<const CFObject*>(taps)) == nullptr)
    return kAudioHardwareIllegalOperationError;
  for (CFIndex i = 0; i < CFArrayGetCount(taps); ++i) {
    auto* sub = dynamic_cast<const CFDictionaryObject*>(static_cast<const CFObject*>(CFArrayGetValueAtIndex(taps, i)));
    const CFStringObject* tap_uid = sub ? as_string(lookup(sub, kAudioSubTapUIDKey)) : nullptr;
    if (tap_uid == nullptr) return kAudioHardwareIllegalOperationError;
    bool found = false;
    for (const auto& [tap_id, tap] : g_taps) {
      if (tap.uid == tap_uid->utf8) {
        agg.taps.push_back(tap_id);
        found = true;
      }
    }
    if (!found) return kAudioHardwareBadObjectError;
  }
  const AudioObjectID device = g_next_id++;
  g_aggregates.emplace(device, std::move(agg));
  *outDeviceID = device;
  return kAudioHardwareNoError;
}

// Erasing the aggregate destroys its IOProcs and their input streams.
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
  record("AudioHardwareDestroyAggregateDevice");
  if (auto f = fault_for("AudioHardwareDestroyAggregateDevice")) return f->status;
  std::lock_guard lock(g_mutex);
  // Its IOProcs' streams end with it.
  return g_aggregates.erase(inDeviceID) == 1 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Only the aggregate's first tap feeds the stream, mono at that tap's rate. The stream is built
// while g_mutex is held.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
  record("AudioDeviceCreateIOProcID");
  if (auto f = fault_for("AudioDeviceCreateIOProcID")) return f->status;
  if (inProc == nullptr || outIOProcID == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(g_mutex);
  auto a = g_aggregates.find(inDevice);
  if (a == g_aggregates.end()) return kAudioHardwareBadDeviceError;
  if (a->second.taps.empty()) return kAudioHardwareIllegalOperationError;
  auto tap = g_taps.find(a->second.taps.front());
  if (tap == g_taps.end()) return kAudioHardwareBadObjectError;

  auto p = std::make_unique<IOProc>();
  p->device = inDevice;
  p->proc = inProc;
  p->client = inClientData;
  IOProc* raw = p.get();
  // The lambda keeps a raw pointer, valid for as long as the IOProc stays in the procs map.
  auto stream = tap->second.monitor.build_input_stream(
      ai::StreamConfig{1, tap->second.rate}, [raw](std::span<const float> samples) { deliver(raw, samples); },
      nullptr);
  if (!stream) return kAudioHardwareUnspecifiedError;
  p->stream = std::move(stream.value());
  auto key = reinterpret_cast<AudioDeviceIOProcID>(raw);
  a->second.procs.emplace(key, std::move(p));
  *outIOProcID = key;
  return kAudioHardwareNoError;
}

// An id not registered on this device gives an illegal-operation error.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
  record("AudioDeviceDestroyIOProcID");
  if (auto f = fault_for("AudioDeviceDestroyIOProcID")) return f->status;
  std::lock_guard lock(g_mutex);
  auto a = g_aggregates.find(inDevice);
  if (a == g_aggregates.end()) return kAudioHardwareBadDeviceError;
  return a->second.procs.erase(inIOProcID) == 1 ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
}

// A null IOProc id succeeds without starting anything. A stream that fails to play reports not
// running.
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  record("AudioDeviceStart");
  if (auto f = fault_for("AudioDeviceStart")) return f->status;
  std::lock_guard lock(g_mutex);
  if (g_aggregates.count(inDevice) == 0) return kAudioHardwareBadDeviceError;
  if (inProcID == nullptr) return kAudioHardwareNoError;
  IOProc* p = find_proc(inDevice, inProcID);
  if (p == nullptr) return kAudioHardwareIllegalOperationError;
  return p->stream->play() ? kAudioHardwareNoError : kAudioHardwareNotRunningError;
}

// Mirrors AudioDeviceStart, but pauses the stream, and a failed pause reports an unspecified
// error.
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
  record("AudioDeviceStop");
  if (auto f = fault_for("AudioDeviceStop")) return f->status;
  std::lock_guard lock(g_mutex);
  if (g_aggregates.count(inDevice) == 0) return kAudioHardwareBadDeviceError;
  if (inProcID == nullptr) return kAudioHardwareNoError;
  IOProc* p = find_proc(inDevice, inProcID);
  if (p == nullptr) return kAudioHardwareIllegalOperationError;
  return p->stream->pause() ? kAudioHardwareNoError : kAudioHardwareUnspecifiedError;
}

}  // namespace quillmar::platform::coreaudio
