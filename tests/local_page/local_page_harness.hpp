#pragma once
// Runs the shell with the REAL packaged page (the asset registry) against local stand-ins for the
// web app, the auth backend, the model repository and the releases API (local_services.py, one
// https port on 127.0.0.1), on a private D-Bus session bus with or without a Secret Service
// (gnome-keyring-daemon). A scenario drives the page from a thread of its own.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/server_process.hpp"
#include "common/test_env.hpp"
#include "platform/webview/webview.hpp"
#include "shell/app_state.hpp"

namespace quillmar::test {

namespace webview = platform::webview;
using Json = nlohmann::json;

// A child process with extra environment; stopped with TERM and waited for when the object goes.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Starts argv; `stdin_text` is written to its standard input, which is then closed. Returns the
  // first line of its standard output when `read_line`.
  std::string start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& stdin_text, bool read_line);
  void stop();

 private:
  pid_t pid_ = -1;
};

class PageDriver;

class LocalPageHarness {
 public:
  struct Options {
    bool secret_service = true;
    // Replaces entries of the settings the shell hands the packaged page (e.g. a broken backend).
    Json page_settings = Json::object();
  };
  LocalPageHarness() : LocalPageHarness(Options{}) {}
  explicit LocalPageHarness(Options options);
  ~LocalPageHarness();

  // https://127.0.0.1:<port> of the stand-ins.
  std::string base_url() const;
  // Replaces the stand-ins' configuration (see local_services.py); starts with one user
  // "anna@example.com" / "geheim", no models, no release.
  void set_config(const Json& config);
  Json& config() { return config_; }
  // Every request the stand-ins saw, oldest first.
  std::vector<Json> requests() const;
  // The body of a GET on the stand-ins.
  std::string fetch(const std::string& path) const;
  // A session the auth backend accepts (expired: its access token's exp has passed).
  Json mint_session(bool expired) const;
  // The application's credential store, as the page's service sees it.
  webview::Credentials credentials() const;
  std::shared_ptr<AppState> state() const { return state_; }
  // The application's home: every folder the web views write to lies beneath it.
  std::filesystem::path home() const { return dir_.path() / "home"; }
  // The temporary folder (TMPDIR) of the application and of its web processes.
  std::filesystem::path temp_dir() const { return dir_.path() / "tmp"; }

  // Builds the application as run() does and runs its loop until the scenario returns (or the
  // time is up). The scenario runs on its own thread.
  Status run(std::function<void(PageDriver&)> scenario, std::chrono::seconds timeout);
  std::string log() const { return log_; }

 private:
  TempDir dir_;
  Options options_;
  std::filesystem::path cert_, key_, config_file_, log_file_;
  Json config_;
  ServerProcess services_;
  Child bus_, keyring_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<AppState> state_;
  std::string log_;
};

// Drives the pages of a running application; every member blocks and may be called from the
// scenario thread only.
class PageDriver {
 public:
  explicit PageDriver(webview::AppHandle app) : app_(std::move(app)) {}
  webview::AppHandle& app() { return app_; }

  // Runs `body` as the body of an async function in the window's page; its return value as JSON
  // (null for undefined, or {"__error": text} when it throws or the window is gone).
  Json js(const std::string& body, const std::string& window = "main");
  // Polls `expression` until it is truthy; false when the time runs out.
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                const std::string& window = "main");
  // Polls `condition` (on the scenario thread) until it holds; false (a test failure naming
  // `what`) when the time runs out.
  bool wait_until(const std::function<bool()>& condition, const std::string& what,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Clicks the first element matching the CSS selector whose text is `text` ("" = any).
  bool click(const std::string& selector, const std::string& text = "");
  // Whether the window exists and is shown.
  bool window_visible(const std::string& label);
  // Sets the user agent of window "main" (before a reload).
  void set_user_agent(const std::string& agent);
  // Waits for the microphone dialog and presses the key in it ("Return" allows, "Escape" refuses).
  bool answer_media_dialog(const std::string& key);
  // Whether the microphone dialog is shown now.
  bool media_dialog_shown();
  // A PNG of the window under QUILLMAR_BINARY_DIR/screenshots/local_page/<name>.png, taken once
  // the page's transitions have ended and a frame has been painted, and checked to show more than
  // one colour. `shows` (an expression, the state the picture is named after) must hold before
  // and after the picture is taken. Returns the path ("" on failure, with a test failure recorded).
  std::string screenshot(const std::string& name, const std::string& shows, const std::string& window = "main");

 private:
  webview::AppHandle app_;
};

}  // namespace quillmar::test
