// The Objective-C runtime: the two known classes, selectors, and the messages that make and release
// a tap description.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/coreaudio/detail.hpp"

namespace quillmar::platform::coreaudio {

namespace {

// The two classes are fixed objects; objc_getClass hands out their addresses, so objc_msgSend
// recognises a class by pointer identity.
ObjCClass g_tap_description_class{"CATapDescription"};
ObjCClass g_array_class{"NSArray"};

struct ArrayInstance : ObjCObject {
  ArrayInstance() : ObjCObject(&g_array_class, true) {}
  std::vector<id> items;
};
// The only array instance made here; every +array message returns this same object.
ArrayInstance g_empty_array;

// Nil and immortal objects are left alone; fetch_sub returns the count before the decrement, so 1
// means this was the last reference and the object is deleted.
void release_object(id o) {
  if (o == nullptr || o->immortal) return;
  if (o->refs.fetch_sub(1) == 1) delete o;
}

}  // namespace

detail::TapDescriptionInstance::TapDescriptionInstance() : ObjCObject(&g_tap_description_class) {}

Class objc_getClass(const char* name) {
  if (name == nullptr) return nullptr;
  if (auto o = detail::before_call("objc_getClass", name); o && o->null_result) return nullptr;
  if (g_tap_description_class.name == name) return &g_tap_description_class;
  if (g_array_class.name == name) return &g_array_class;
  return nullptr;
}

// Selectors are interned: the same name always yields the same pointer, kept until the program
// ends, with the mutex guarding concurrent registration.
SEL sel_registerName(const char* name) {
  static std::mutex m;
  static std::unordered_map<std::string, std::unique_ptr<ObjCSelector>> selectors;
  std::lock_guard lock(m);
  auto& slot = selectors[name];
  if (!slot) slot = std::make_unique<ObjCSelector>(ObjCSelector{name});
  return slot.get();
}

id objc_msgSend(Class receiver, SEL op) {
  if (receiver == nullptr || op == nullptr) return nullptr;  // messages to nil answer nil
  // before_call is consulted only for a non-nil receiver and selector.
  if (auto o = detail::before_call(op->name); o && o->null_result) return nullptr;
  if (receiver == &g_array_class && op->name == "array") return &g_empty_array;  // immutable, so shared
  if (receiver == &g_tap_description_class && op->name == "alloc") return new detail::TapDescriptionInstance();
  return nullptr;
}

id objc_msgSend(id receiver, SEL op) {
  if (receiver == nullptr || op == nullptr) return nullptr;
  // release is the only instance message with an effect, and it always answers nil.
  if (op->name == "release") release_object(receiver);
  return nullptr;
}

id objc_msgSend(id receiver, SEL op, id argument) {
  if (receiver == nullptr || op == nullptr) return nullptr;
  auto* desc = dynamic_cast<detail::TapDescriptionInstance*>(receiver);
  // Only a not-yet-initialised description accepts this init; a second init answers nil without
  // freeing the instance.
  if (desc == nullptr || op->name != "initMonoGlobalTapButExcludeProcesses:" || desc->initialised) return nullptr;
  auto* list = dynamic_cast<ArrayInstance*>(argument);
  if (auto o = detail::before_call(op->name); (o && o->null_result) || (argument != nullptr && list == nullptr)) {
    release_object(desc);  // a failing init frees the instance
    return nullptr;
  }
  desc->initialised = true;
  desc->mono = true;
  desc->global = true;
  // A nil argument leaves the excluded list as it was.
  if (list) desc->excluded = list->items;
  return desc;
}

}  // namespace quillmar::platform::coreaudio
