#pragma once
// Owning pointers for GLib, GObject and WebKit references, one release function each. A reference
// that a call takes over (a floating one, a destroy notify's data, a signal's user data) is not
// held in one. Errors, filled in through GError**, read better as g_autoptr(GError).
#include <glib-object.h>

#include <memory>

namespace quillmar::platform::webview {

template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* p) const {
    Release(p);
  }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;
using GCharPtr = std::unique_ptr<gchar, Releaser<g_free>>;
using GVariantPtr = std::unique_ptr<GVariant, Releaser<g_variant_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, Releaser<g_main_loop_unref>>;
using GSourcePtr = std::unique_ptr<GSource, Releaser<g_source_unref>>;

// The message of an error that a call may leave unset, or `fallback`.
inline const char* message_or(const GError* e, const char* fallback) { return e && e->message ? e->message : fallback; }

}  // namespace quillmar::platform::webview
