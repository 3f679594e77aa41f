// Core Foundation dictionaries and arrays. Keys compare as CF does: the same object, or strings of
// the same text.
#include <cstdlib>

#include "platform/coreaudio/detail.hpp"

namespace quillmar::platform::coreaudio {

namespace {

// Identity is checked first; otherwise only two strings with equal UTF-8 text match, so distinct
// non-string objects never compare equal.
bool cf_equal(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  auto* sa = dynamic_cast<const CFStringObject*>(static_cast<const CFObject*>(a));
  auto* sb = dynamic_cast<const CFStringObject*>(static_cast<const CFObject*>(b));
  return sa && sb && sa->utf8 == sb->utf8;
}

}  // namespace

// Containers made with these callbacks retain their keys and values and release them when
// destroyed.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0, true};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0, true};
const CFArrayCallBacks kCFTypeArrayCallBacks{0, true};

// Releases only what the flags set at creation made it retain.
CFDictionaryObject::~CFDictionaryObject() {
  for (auto& [k, v] : entries) {
    if (retain_keys) CFRelease(k);
    if (retain_values) CFRelease(v);
  }
}

CFArrayObject::~CFArrayObject() {
  if (retains)
    for (CFTypeRef v : values) CFRelease(v);
}

// ---- dictionaries

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  if (auto o = detail::before_call("CFDictionaryCreateMutable"); o && o->null_result) return nullptr;
  auto* d = new CFDictionaryObject();
  d->retain_keys = keyCallBacks != nullptr && keyCallBacks->retains;
  d->retain_values = valueCallBacks != nullptr && valueCallBacks->retains;
  return d;
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  if (theDict == nullptr || key == nullptr || value == nullptr) std::abort();
  // The new value is retained before any old one is released, so setting a key again to the value
  // it already holds, with the dictionary as sole owner, does not free that value.
  if (theDict->retain_values) CFRetain(value);
  // A linear scan: an equal key keeps its original key object and only the value is replaced, so
  // the new key is not retained.
  for (auto& [k, v] : theDict->entries) {
    if (cf_equal(k, key)) {
      if (theDict->retain_values) CFRelease(v);
      v = value;
      return;
    }
  }
  if (theDict->retain_keys) CFRetain(key);
  // New keys are appended, so entries keep insertion order.
  theDict->entries.emplace_back(key, value);
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  if (theDict == nullptr) return nullptr;
  for (const auto& [k, v] : theDict->entries)
    if (cf_equal(k, key)) return v;
  return nullptr;
}

namespace detail {

// Looks up by C text without allocating: the probe matches stored string keys through cf_equal's
// text comparison.
const void* lookup(CFDictionaryRef dict, const char* key) {
  CFStringObject k;
  k.utf8 = key;
  k.refs = 2;  // a probe on the stack, never released
  return CFDictionaryGetValue(dict, &k);
}

}  // namespace detail

// ---- arrays

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
  if (auto o = detail::before_call("CFArrayCreateMutable"); o && o->null_result) return nullptr;
  auto* a = new CFArrayObject();
  a->retains = callBacks != nullptr && callBacks->retains;
  return a;
}

// A retaining array takes one reference per append, so a value added twice is held twice.
void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value) {
  if (theArray == nullptr) std::abort();
  if (theArray->retains) CFRetain(value);
  theArray->values.push_back(value);
}

// A null array counts as empty.
CFIndex CFArrayGetCount(CFArrayRef theArray) { return theArray ? static_cast<CFIndex>(theArray->values.size()) : 0; }

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  // A negative or past-the-end index yields null instead of aborting.
  if (theArray == nullptr || idx < 0 || static_cast<size_t>(idx) >= theArray->values.size()) return nullptr;
  return theArray->values[static_cast<size_t>(idx)];
}

}  // namespace quillmar::platform::coreaudio
