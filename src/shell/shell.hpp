#pragma once
// Start-up pieces of the desktop shell: the set-up step, the shortcut, the page-load hook and the
// wiring of the framework's builder.
#include <memory>

#include "common/result.hpp"
#include "config/app_config.hpp"
#include "platform/webview/webview.hpp"

namespace quillmar {

namespace webview = platform::webview;

struct AppState;

// Command+Shift+R: Super and Shift with the physical key R.
inline constexpr const char* kRecordingShortcut = "Super+Shift+R";

// The set-up step: registers the shortcut and opens window "main" on the local page.
Status setup_app(webview::AppHandle& app);

// Asks the pages to start or to stop a recording, by the recording flag; changes nothing itself.
void handle_shortcut(webview::AppHandle& app, const webview::Shortcut& shortcut);

// The shortcut service's handler: each press calls handle_shortcut once, releases do nothing.
void on_shortcut_event(webview::AppHandle& app, const webview::Shortcut& shortcut, webview::ShortcutState state);

// The page-load hook of both windows: evaluates the overlay script in pages of the web app's host.
void inject_overlay(webview::Window& window, const webview::PageLoadEvent& event);

// A builder with the services, the shared state, the set-up step and the command handler.
webview::AppBuilder make_app_builder(std::shared_ptr<AppState> state);

// Hands the application context to the builder: identity, packaged page, grants, file scope.
void apply_app_context(webview::AppBuilder& builder, std::shared_ptr<config::AppContext> context);

}  // namespace quillmar
