// Core Foundation objects: reference counting, strings and UUIDs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "common/utf8.hpp"
#include "platform/coreaudio/detail.hpp"

namespace quillmar::platform::coreaudio {

namespace {

CFObject* object_of(CFTypeRef cf) { return const_cast<CFObject*>(static_cast<const CFObject*>(cf)); }

CFBooleanObject g_true(true);
CFBooleanObject g_false(false);

}  // namespace

const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;

// Immortal objects are never counted. fetch_sub returns the count before it decrements, so only
// the release that takes it from 1 to 0 deletes: with refs 2, the second release frees the object.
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

// ---- strings

namespace detail {

CFStringRef make_string(std::string text) {
  auto* s = new CFStringObject();
  s->utf8 = std::move(text);
  return s;
}

// Null or any non-string object gives null, because the dynamic_cast fails.
const CFStringObject* as_string(const void* value) {
  return value ? dynamic_cast<const CFStringObject*>(static_cast<const CFObject*>(value)) : nullptr;
}

}  // namespace detail

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  // A null text returns null before the observer is asked.
  if (cStr == nullptr) return nullptr;
  std::string text(cStr);
  if (auto o = detail::before_call("CFStringCreateWithCString", text); o && o->null_result) return nullptr;
  // Only the UTF-8 encoding is accepted, and only text that is valid UTF-8.
  if (encoding != kCFStringEncodingUTF8 || !utf8::is_valid(text)) return nullptr;
  return detail::make_string(std::move(text));
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (theString == nullptr || buffer == nullptr || bufferSize <= 0) return false;
  if (auto o = detail::before_call("CFStringGetCString", theString->utf8); o && o->null_result) return false;
  if (encoding != kCFStringEncodingUTF8) return false;
  // The buffer needs room for the text and its terminator: "abc" needs a bufferSize of at least 4,
  // and a smaller buffer returns false untouched.
  if (theString->utf8.size() + 1 > static_cast<size_t>(bufferSize)) return false;
  std::memcpy(buffer, theString->utf8.data(), theString->utf8.size());
  buffer[theString->utf8.size()] = '\0';
  return true;
}

// ---- UUIDs

namespace detail {

// One shared generator is seeded once and guarded by a mutex so concurrent UUID creation does not
// race on it; each byte keeps the low 8 bits of a 64-bit draw.
void random_uuid(uint8_t (&bytes)[16]) {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits of byte 8 become binary 10, the standard UUID variant.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
}

// 32 uppercase hex digits plus 4 dashes make 36 characters, and the 37th holds the terminator.
std::string uuid_text(const uint8_t (&b)[16]) {
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace detail

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
  if (auto o = detail::before_call("CFUUIDCreate"); o && o->null_result) return nullptr;
  auto* u = new CFUUIDObject();
  detail::random_uuid(u->bytes);
  return u;
}

// A null UUID returns null before the observer is asked.
CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  if (uuid == nullptr) return nullptr;
  if (auto o = detail::before_call("CFUUIDCreateString"); o && o->null_result) return nullptr;
  return detail::make_string(detail::uuid_text(uuid->bytes));
}

}  // namespace quillmar::platform::coreaudio
