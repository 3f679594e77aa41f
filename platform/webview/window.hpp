#pragma once
// Windows: a handle by label, and the builder that makes one with its web view.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/types.hpp"

namespace quillmar::platform::webview {

class AppHandle;

class Window;

// Called on the event-loop thread for each load notification of the window's page.
using PageLoadHook = std::function<void(Window& window, const PageLoadEvent& event)>;

// A handle to a window by its label; stays valid as a value, operations fail once the window
// is gone.
class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label);

  // The window's label.
  const std::string& label() const;
  // The committed top-level URL of its page ("" before the first commit).
  std::string url() const;
  // Hides the window; its page stays loaded and running. Waits until done.
  Status hide() const;
  // Shows a hidden window again. Waits until done.
  Status show() const;
  // Evaluates a script in the window's top frame without waiting for it; failures are dropped.
  void eval(std::string script) const;
  // Takes a PNG snapshot of the visible part of the page; the callback runs on the event-loop thread.
  void snapshot(std::function<void(Result<std::vector<std::uint8_t>>)> done) const;
  // Closes and destroys the window; its label becomes free. Waits until done.
  Status close() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

// Builds one window with a web view. Values not set keep GTK's and WebKit's defaults.
class WindowBuilder {
 public:
  WindowBuilder(const AppHandle& app, std::string label, PageUrl url);

  // Window title.
  WindowBuilder& title(std::string title);
  // Inner (content) size in logical pixels.
  WindowBuilder& inner_size(int width, int height);
  // Minimum inner size in logical pixels.
  WindowBuilder& min_inner_size(int width, int height);
  // Centre the window on the screen.
  WindowBuilder& center();
  // Keep this window's website data (storage, cookies, cache) under the directory; without it
  // the web view uses WebKit's default store shared by all such windows.
  WindowBuilder& data_directory(std::filesystem::path dir);
  // Hook for both load notifications of every page load.
  WindowBuilder& on_page_load(PageLoadHook hook);
  // Called on the event-loop thread once the window has been closed while other windows remain
  // (not for the last one, whose close ends the loop, nor when the application itself ends).
  WindowBuilder& on_closed(std::function<void(AppHandle& app)> hook);
  // Creates and shows the window and starts loading its page. Fails when the label is taken.
  // Waits until the window exists.
  Result<Window> build();

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
  PageUrl url_;
  std::string title_;
  std::optional<std::pair<int, int>> size_;
  std::optional<std::pair<int, int>> min_size_;
  bool center_ = false;
  std::optional<std::filesystem::path> data_dir_;
  PageLoadHook hook_;
  std::function<void(AppHandle&)> closed_hook_;
};

}  // namespace quillmar::platform::webview
