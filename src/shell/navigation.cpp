// Leading the user away from the local page: the web application in window "app", other
// addresses in the default browser.
#include <mutex>

#include "common/log.hpp"
#include "platform/process/process.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"
#include "shell/url_checks.hpp"
#include "url/url.hpp"

namespace quillmar {
namespace {

// Two calls at the same moment must not both get past the label check.
std::mutex g_app_window_mutex;

// "app" is the program's main window once it is open: closing it ends the program, as closing a
// main window does. "main", hidden since the hand-over, would only show a page that has already
// handed its sign-in over; the end of the run keeps a recording that still runs.
void end_program(webview::AppHandle& app) { app.exit(); }

}  // namespace

Result<nlohmann::json> navigate_to_app(const CommandContext& ctx) {
  auto parsed = url::Url::parse(ctx.args.string("url"));
  if (!parsed) return Error{parsed.error()};
  const url::Url& target = parsed.value();

  auto main = ctx.app.get_window("main");
  if (!main) return err("Window 'main' not found");

  log::get(log::kShell)->info("Navigating to: {}", target.without_query_and_fragment());

  {
    std::lock_guard hold(g_app_window_mutex);
    auto window = webview::WindowBuilder(ctx.app, "app", webview::PageUrl::external(target.href()))
                      .title(ctx.app.info().name)
                      .inner_size(1280, 900)
                      .min_inner_size(900, 600)
                      .center()
                      .on_page_load(inject_overlay)
                      .on_closed(end_program)
                      .build();
    if (!window) return Error{window.error()};
  }

  (void)main->hide();
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> open_url(const CommandContext& ctx) {
  auto target = browser_url(ctx.args.string("url"));
  if (!target) return Error{target.error()};
  // xdg-open stands in for macOS's open; it is reaped in the background and never awaited.
  if (auto failed = platform::process::open_with_default_app(target.value())) {
    return err(failed->message);
  }
  return nlohmann::json(nullptr);
}

}  // namespace quillmar
