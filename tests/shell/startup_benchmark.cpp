// Start-up to the local page's first command call, and the resident memory with one window: the
// shell against a bare WebKitGTK window that loads the same page. Each side runs as a fresh child
// process per iteration; the counters give the ratios (goals: start-up <= 1.15, memory <= 1.10).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/test_env.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace webview = quillmar::platform::webview;

std::string page(const std::string& call) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmar</title></head><body>"
         "<div id=\"app\">Quillmar</div><script>" + call + "</script></body></html>";
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Reported on stdout: "called" at the first call, then "rss <KiB>" once the page has settled.
void announce_call_then_rss() {
  std::printf("called\n");
  std::fflush(stdout);
}

void announce_rss() {
  std::printf("rss %ld\n", rss_kib());
  std::fflush(stdout);
}

int run_shell_child() {
  auto state = std::make_shared<quillmar::AppState>(quillmar::WhisperRunner());
  auto builder = quillmar::make_app_builder(state);
  auto context = quillmar::config::build_app_context(quillmar::config::packaged_assets());
  if (!context) return 2;
  quillmar::apply_app_context(builder, std::make_shared<quillmar::config::AppContext>(std::move(context).value()));
  std::string html = page("window.__HOST__.core.invoke('get_recording_state', {});");
  builder.assets([html](std::string) -> std::optional<webview::Asset> {
    return webview::Asset{std::vector<std::uint8_t>(html.begin(), html.end()), "text/html"};
  });
  bool first = true;
  builder.invoke_handler([&first](webview::AppHandle& app, const webview::Invocation& call) {
    if (first) {
      first = false;
      announce_call_then_rss();
      std::thread([app] {
        std::this_thread::sleep_for(1500ms);
        app.run_on_main([app] {
          announce_rss();
          app.exit();
        });
      }).detach();
    }
    return quillmar::dispatch_command(app, call);
  });
  auto app = builder.build();
  if (!app) return 3;
  return app.value().run().ok() ? 0 : 4;
}

void serve_bench_page(WebKitURISchemeRequest* request, gpointer) {
  static const std::string html = page("window.webkit.messageHandlers.bench.postMessage({});");
  GInputStream* stream = g_memory_input_stream_new_from_data(html.data(), static_cast<gssize>(html.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(html.size()), "text/html");
  g_object_unref(stream);
}

void on_bench_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool first = true;
  if (!first) return;
  first = false;
  announce_call_then_rss();
  g_timeout_add(1500, [](gpointer) -> gboolean {
    announce_rss();
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

int run_bare_child() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve_bench_page, nullptr, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::bench", G_CALLBACK(on_bench_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 900);
  gtk_window_set_title(GTK_WINDOW(window), "Quillmar");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_main();
  return 0;
}

struct ChildRun {
  double startup_ms = 0;
  long rss_kib = 0;
  bool ok = false;
};

ChildRun run_child(const char* mode) {
  ChildRun result;
  int out[2];
  if (::pipe(out) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), const_cast<char*>(mode), nullptr};
  pid_t pid = 0;
  auto start = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return result;
  }
  FILE* in = ::fdopen(out[0], "r");
  char line[128];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::strncmp(line, "called", 6) == 0) {
      result.startup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    } else if (std::strncmp(line, "rss ", 4) == 0) {
      result.rss_kib = std::atol(line + 4);
    }
  }
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.ok = result.startup_ms > 0 && result.rss_kib > 0;
  return result;
}

void BM_StartupAndMemoryAgainstBareWebKit(benchmark::State& state) {
  double shell_ms = 0, bare_ms = 0, shell_rss = 0, bare_rss = 0;
  int runs = 0;
  for (auto _ : state) {
    auto bare = run_child("--child-bare");
    auto shell = run_child("--child-shell");
    if (!bare.ok || !shell.ok) {
      state.SkipWithError("a child did not reach its first call");
      return;
    }
    bare_ms += bare.startup_ms;
    shell_ms += shell.startup_ms;
    bare_rss += static_cast<double>(bare.rss_kib);
    shell_rss += static_cast<double>(shell.rss_kib);
    ++runs;
  }
  state.counters["shell_startup_ms"] = shell_ms / runs;
  state.counters["bare_startup_ms"] = bare_ms / runs;
  state.counters["startup_ratio"] = shell_ms / bare_ms;
  state.counters["shell_rss_mib"] = shell_rss / runs / 1024.0;
  state.counters["bare_rss_mib"] = bare_rss / runs / 1024.0;
  state.counters["rss_ratio"] = shell_rss / bare_rss;
}
BENCHMARK(BM_StartupAndMemoryAgainstBareWebKit)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child-shell") == 0) {
    quillmar::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    return run_shell_child();
  }
  if (argc > 1 && std::strcmp(argv[1], "--child-bare") == 0) return run_bare_child();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
