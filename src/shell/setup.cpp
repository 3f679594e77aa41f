// The set-up step, the global shortcut and the page-load hook.
#include <exception>
#include <filesystem>

#include "common/log.hpp"
#include "config/overlay_script.hpp"
#include "config/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/events.hpp"
#include "shell/fault.hpp"
#include "shell/shell.hpp"

namespace quillmar {

// The shortcut is registered before the window opens; the first failure is returned, and nothing
// after it runs.
Status setup_app(webview::AppHandle& app) {
  auto shortcuts = app.global_shortcuts();
  if (!shortcuts) return Error{shortcuts.error()};
  auto shortcut = webview::Shortcut::parse(kRecordingShortcut);
  if (!shortcut) return Error{shortcut.error()};
  if (auto registered = shortcuts.value().register_shortcut(shortcut.value()); !registered) return registered;

  // This relative fallback applies when the app's paths are unavailable or give an empty data
  // directory; otherwise, for example, data "/data/quillmar" gives "/data/quillmar/webview_data".
  std::filesystem::path data_dir = ".webview_data";
  if (auto paths = app.paths(); paths && !paths.value().data.empty()) {
    data_dir = paths.value().data / "webview_data";
  }

  auto window = webview::WindowBuilder(app, "main", webview::PageUrl::app("index.html"))
                    .title(app.info().name)
                    .inner_size(1280, 900)
                    .min_inner_size(900, 600)
                    .center()
                    .data_directory(data_dir)
                    .on_page_load(inject_overlay)
                    .build();
  if (!window) return Error{window.error()};
  return {};
}

void handle_shortcut(webview::AppHandle& app, const webview::Shortcut&) {
  // app.state returns the AppState that make_app_builder handed to builder.manage.
  auto state = app.state<AppState>();
  // The published flag: a stop that is still transcribing must not hold up the event loop.
  const bool recording = state->is_recording.peek();
  (void)app.emit(recording ? events::kShortcutStopRecording : events::kShortcutStartRecording, nullptr);
}

void on_shortcut_event(webview::AppHandle& app, const webview::Shortcut& shortcut, webview::ShortcutState state) {
  // Only presses act; an exception from handle_shortcut ends the process instead of propagating
  // into the shortcut service's callback.
  if (state != webview::ShortcutState::Pressed) return;
  try {
    handle_shortcut(app, shortcut);
  } catch (const std::exception& e) {
    end_process(std::string("internal fault in the shortcut handler: ") + e.what());
  }
}

void inject_overlay(webview::Window& window, const webview::PageLoadEvent& event) {
  // The host setting is searched as text anywhere in the loaded URL; a URL that doesn't contain it
  // gets no script.
  if (event.url.find(settings::web_app_host()) == std::string::npos) return;
  window.eval(std::string(config::OVERLAY_SCRIPT));
}

}  // namespace quillmar
