#pragma once
// A small application built on the framework for the tests: in-memory pages, a "report"
// command that pages use to hand results back, and a watchdog so a hang ends the test.
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webview/webview.hpp"

namespace quillmar::test {

namespace wv = quillmar::platform::webview;
using Json = nlohmann::json;

struct Report {
  Json args;
  wv::Caller caller;
};

class TestApp {
 public:
  // Packaged files by path ("/index.html"); "" and "/" mean "/index.html".
  std::map<std::string, std::string> assets;
  // Extra builder settings (services, CA file, scope).
  std::function<void(wv::AppBuilder&)> configure;
  // Runs inside the set-up step.
  std::function<Status(wv::AppHandle&)> setup;
  // Commands besides "report"; return false for "not taken".
  std::function<bool(wv::AppHandle&, const wv::Invocation&)> commands;
  // Grant check; by default the local page may use every framework operation.
  wv::GrantCheck grants = [](const wv::Caller& c, const std::string&) { return c.kind == wv::PageKind::Local; };
  // Ends the run once `done` returns true (checked after each report, under the lock); `what` names
  // the condition for the failure when the watchdog fires first.
  void done_when(std::string what, std::function<bool(const std::vector<Report>&)> done) {
    waiting_for_ = std::move(what);
    done_when_ = std::move(done);
  }
  // Called after each report, on the event-loop thread, outside the lock.
  std::function<void(wv::AppHandle&, const Report&)> on_report;

  // Builds and runs the application until done_when holds or the watchdog fires.
  void run(int timeout_seconds = 60);

  std::vector<Report> reports() const;
  bool timed_out() const { return timed_out_; }
  // The first report whose args["what"] equals the text (null Report when none).
  Report find(const std::string& what) const;

 private:
  mutable std::mutex mu_;
  std::vector<Report> reports_;
  std::function<bool(const std::vector<Report>&)> done_when_;
  std::string waiting_for_ = "the application to end by itself";
  bool timed_out_ = false;
  unsigned watchdog_ = 0;
};

// A page that loads the framework's ES module (served as /api.js) and runs the body
// (a module script with `invoke` and `listen` imported).
std::string module_page(const std::string& body, const std::string& head = "");

// Skips the current test when no X display is available.
#define QUILLMAR_REQUIRE_DISPLAY()                               \
  do {                                                           \
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display"; \
  } while (0)

// The framework's page module, read from the source tree.
std::string api_module_source();

}  // namespace quillmar::test
