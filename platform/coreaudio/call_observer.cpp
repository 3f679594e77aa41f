/*
 * Holds the process-wide observer in an atomic and forwards each hook to it. With none set,
 * before_call yields no override and created/released reports are dropped. Loads use acquire
 * ordering against the default sequentially consistent store.
 */
#include <atomic>

#include "platform/coreaudio/detail.hpp"

namespace quillmar::platform::coreaudio {

namespace {
std::atomic<CallObserver*> g_observer{nullptr};
}  // namespace

void set_call_observer(CallObserver* observer) { g_observer.store(observer); }

namespace detail {

std::optional<CallOverride> before_call(std::string_view function, std::string_view argument) {
  CallObserver* o = g_observer.load(std::memory_order_acquire);
  return o ? o->before_call(function, argument) : std::nullopt;
}

void created(ObjectKind kind) {
  if (CallObserver* o = g_observer.load(std::memory_order_acquire)) o->created(kind);
}

void released(ObjectKind kind) {
  if (CallObserver* o = g_observer.load(std::memory_order_acquire)) o->released(kind);
}

}  // namespace detail
}  // namespace quillmar::platform::coreaudio
