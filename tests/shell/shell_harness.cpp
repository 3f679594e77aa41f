#include "shell/shell_harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "recording/transcriber_stand_in.hpp"
#include "shell/ending.hpp"
#include "shell/shell.hpp"

namespace quillmar::test {
namespace {

std::string html_page(const std::string& helpers, const std::string& body_script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmar test</title></head>"
         "<body style=\"margin:0;background:#1e40af;color:#fff;font:24px sans-serif\">"
         "<div id=\"box\" style=\"margin:40px;width:300px;height:200px;background:#f59e0b\">Quillmar</div>"
         "<script>\n" +
         helpers + "\ncarryIn().then(() => {\n" + body_script + "\n});\n</script></body></html>";
}

}  // namespace

ShellHarness::ShellHarness() {
  env_host_.emplace("QUILLMAR_WEB_APP_HOST", server_.host());
  env_ca_.emplace("QUILLMAR_EXTRA_CA_FILE", server_.cert_file().string());
  env_log_.emplace("QUILLMAR_LOG", "info");
  log::init_from_env();
  state_ = std::make_shared<AppState>(WhisperRunner(), test::switchable_transcriber());
  set_local_page("");
}

ShellHarness::~ShellHarness() = default;

void ShellHarness::set_local_page(const std::string& body_script) {
  local_page_ = html_page(page_helpers(server_), body_script);
}

void ShellHarness::add_remote_page(const std::string& name, const std::string& body_script) {
  server_.add_page(name, html_page(page_helpers(server_), body_script));
}

Status ShellHarness::run_until(const std::string& what, std::function<bool(webview::AppHandle&)> done,
                               std::chrono::seconds timeout) {
  auto builder = make_app_builder(state_);
  auto context = config::build_app_context(config::packaged_assets());
  if (!context) return Error{"application context: " + context.error()};
  apply_app_context(builder, std::make_shared<config::AppContext>(std::move(context).value()));
  std::string page = local_page_;
  builder.assets([page](std::string path) -> std::optional<webview::Asset> {
    if (path == "/index.html" || path == "/" || path.empty()) {
      return webview::Asset{std::vector<std::uint8_t>(page.begin(), page.end()), "text/html"};
    }
    return std::nullopt;
  });

  StderrCapture captured(server_.dir() / "stderr.log");

  auto app = builder.build();
  Status ran;
  if (!app) {
    ran = Error{app.error()};
  } else {
    auto handle = app.value().handle();
    std::atomic<bool> stop{false};
    bool expired = false;
    std::thread watcher([&] {
      const auto until = std::chrono::steady_clock::now() + timeout;
      while (!stop && !done(handle)) {
        if (std::chrono::steady_clock::now() >= until) {
          expired = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      handle.exit();
    });
    // As run() ends it: transcriptions cancelled, workers joined, a running recording kept.
    ran = run_to_end(std::move(app).value(), *state_);
    stop = true;
    watcher.join();
    if (expired) {
      const std::string out_of_time = "ran out of time (" + std::to_string(timeout.count()) + " s) waiting for " + what;
      ran = Error{ran.ok() ? out_of_time : out_of_time + "; the loop also failed: " + ran.error()};
    }
  }

  log_ = captured.finish();
  return ran;
}

}  // namespace quillmar::test
