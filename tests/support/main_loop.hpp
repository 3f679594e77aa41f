#pragma once
// A test's step run on the webview's event-loop thread, where GTK and WebKit may be touched. It
// reaches the framework's core, so its includer needs WebKitGTK's include folders.
#include <functional>
#include <utility>

#include "platform/webview/app.hpp"
#include "platform/webview/internal.hpp"

namespace quillmar::test {

// Runs the task on the event-loop thread (at once when called there).
inline void run_on_main(const platform::webview::AppHandle& app, std::function<void()> task) {
  if (app.core()->on_main_thread())
    task();
  else
    app.core()->post_main(std::move(task));
}

}  // namespace quillmar::test
