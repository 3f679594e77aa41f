#pragma once
// The Objective-C runtime calls that make a tap description.
namespace quillmar::platform::coreaudio {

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

}  // namespace quillmar::platform::coreaudio
