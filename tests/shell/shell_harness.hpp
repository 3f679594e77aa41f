#pragma once
// Runs the shell in the test process the way run() wires it (services, state, set-up step, command
// handler, the real application context), with the test's own local page in place of the packaged
// one, against the test web server. Each test process runs one application.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/test_env.hpp"
#include "platform/webview/webview.hpp"
#include "shell/app_state.hpp"
#include "shell/web_app_server.hpp"

namespace quillmar::test {

namespace webview = platform::webview;

class ShellHarness {
 public:
  ShellHarness();
  ~ShellHarness();

  WebAppServer& server() { return server_; }
  std::shared_ptr<AppState> state() const { return state_; }

  // The page that window "main" shows as "index.html". `body_script` runs after the page helpers.
  void set_local_page(const std::string& body_script);
  // A page of the web server with the page helpers and `body_script`.
  void add_remote_page(const std::string& name, const std::string& body_script);

  // Builds the application and runs its loop until `done` (polled off the loop) says so, then ends
  // the loop. Returns the status of App::run, or an error naming `what` (the condition `done`
  // waits for) when the time ran out first. The standard error stream is captured meanwhile (see
  // log()).
  Status run_until(const std::string& what, std::function<bool(webview::AppHandle&)> done,
                   std::chrono::seconds timeout);

  // What the process wrote to standard error while the application ran.
  std::string log() const { return log_; }

 private:
  PrivateHome home_;
  WebAppServer server_;
  std::optional<ScopedEnv> env_host_, env_ca_, env_log_;
  std::shared_ptr<AppState> state_;
  std::string local_page_;
  std::string log_;
};

}  // namespace quillmar::test
