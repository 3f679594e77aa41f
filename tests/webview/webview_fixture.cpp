/*
 * Serves in-memory pages plus the framework's page module to a test application, records each
 * "report" command a page sends, and stops the run when the done_when condition holds or a GLib
 * watchdog timer fires. The invocation handler appends reports under the mutex, and reports() and
 * find() copy or search them under the same lock. A file-scope initializer redirects the XDG data
 * and cache directories into the process's temporary root at static initialization.
 */
#include "webview_fixture.hpp"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/test_env.hpp"

namespace quillmar::test {
namespace {

// WebKit keeps website data and caches under $XDG_DATA_HOME and $XDG_CACHE_HOME/<program>: point
// both into the test process's own temporary directory before GLib first reads (and caches) them.
const bool kUserDirsInTempRoot = [] {
  // Each variable gets its own subdirectory named after it, such as <temp root>/XDG_DATA_HOME. It
  // is created before it is set so the path exists, and the overwrite flag 1 replaces any value
  // inherited from the environment.
  for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const std::filesystem::path dir = process_temp_root() / var;
    std::filesystem::create_directories(dir);
    ::setenv(var, dir.c_str(), 1);
  }
  (void)g_get_user_data_dir();
  (void)g_get_user_cache_dir();
  // The lambda runs once during static initialization; the bool only gives it a const initializer
  // to live in.
  return true;
}();

}  // namespace

// Reads api.js from the source tree given at compile time by QUILLMAR_SOURCE_DIR. If the file
// cannot be opened, the stream yields nothing and the result is an empty string.
std::string api_module_source() {
  std::ifstream in(std::string(QUILLMAR_SOURCE_DIR) + "/platform/webview/js/api.js");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The module's first line imports invoke and listen from /api.js, the path TestApp::run serves the
// module under; head text is inserted verbatim before </head>.
std::string module_page(const std::string& body, const std::string& head) {
  return "<!doctype html><html><head><meta charset=utf-8>" + head +
         "</head><body><script type=module>\nimport { invoke, listen } from '/api.js';\n" + body +
         "\n</script></body></html>";
}

// Runs the event loop until exit is called, then asserts that the build and the run succeeded and
// that the watchdog did not end the run.
void TestApp::run(int timeout_seconds) {
  wv::AppBuilder builder;
  builder.info({"Quillmar Test", "0.3.0", "com.example.quillmar-test"});
  // Works on a copy so the served map can gain /api.js without changing the field; a test-supplied
  // /api.js takes precedence over the source file.
  auto files = assets;
  if (!files.count("/api.js")) files["/api.js"] = api_module_source();
  builder.assets([files](std::string path) -> std::optional<wv::Asset> {
    if (path.empty() || path == "/") path = "/index.html";
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    // The type comes from the extension alone: .js is text/javascript, .txt is text/plain, and
    // anything else, /index.html included, is text/html.
    std::string mime = path.ends_with(".js") ? "text/javascript" : path.ends_with(".txt") ? "text/plain" : "text/html";
    return wv::Asset{std::vector<std::uint8_t>(it->second.begin(), it->second.end()), mime};
  });
  builder.grants(grants);
  // Captures this, so the TestApp must outlive the application run.
  builder.invoke_handler([this](wv::AppHandle& app, const wv::Invocation& call) {
    if (call.command() == "report") {
      Report r{call.args(), call.caller()};
      bool done = false;
      {
        std::lock_guard lock(mu_);
        reports_.push_back(r);
        // The condition sees the list including this report and runs while mu_ is held, so
        // done_when_ must not call reports() or find(), which lock the same non-recursive mutex.
        done = done_when_ && done_when_(reports_);
      }
      call.resolve(nullptr);
      if (on_report) on_report(app, r);
      if (done) app.exit();
      return true;
    }
    // Without a commands callback the handler returns false, leaving the command untaken.
    return commands ? commands(app, call) : false;
  });
  builder.setup([this, timeout_seconds](wv::AppHandle& app) -> Status {
    auto* self = this;
    // The setup reference is only valid during the callback, so the timer gets a heap copy; the
    // destroy notify deletes it together with the pair.
    auto* handle = new wv::AppHandle(app);
    watchdog_ = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(timeout_seconds),
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<TestApp*, wv::AppHandle*>*>(data);
          pair->first->timed_out_ = true;
          // Cleared because returning G_SOURCE_REMOVE destroys the source, and run() must not
          // remove that id again.
          pair->first->watchdog_ = 0;
          pair->second->exit();
          return G_SOURCE_REMOVE;
        },
        new std::pair<TestApp*, wv::AppHandle*>(self, handle),
        [](gpointer data) {
          auto* pair = static_cast<std::pair<TestApp*, wv::AppHandle*>*>(data);
          delete pair->second;
          delete pair;
        });
    return setup ? setup(app) : Status{};
  });
  if (configure) configure(builder);
  auto app = builder.build();
  ASSERT_TRUE(app.ok()) << app.error();
  Status s = app.value().run();
  // When a report ended the run the timer is still pending; removing it also runs the destroy
  // notify, which frees the handle copy and the pair.
  if (watchdog_) g_source_remove(watchdog_);
  watchdog_ = 0;
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE(timed_out_) << "ran out of time (" << timeout_seconds << " s) waiting for " << waiting_for_;
}

std::vector<Report> TestApp::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

Report TestApp::find(const std::string& what) const {
  std::lock_guard lock(mu_);
  for (const auto& r : reports_)
    if (r.args.is_object() && r.args.value("what", "") == what) return r;
  return Report{};
}

}  // namespace quillmar::test
