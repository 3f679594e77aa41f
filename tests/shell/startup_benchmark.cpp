// Start-up to the local page's first command call, and the memory with one window once the page
// has settled: the shell against a bare WebKitGTK window that loads the same page, each side a fresh
// child process per round, the two alternating. Memory is counted over the whole process tree (the
// UI process and WebKit's web, network and helper processes), as proportional set size (shared pages
// split between the processes that map them) and as the plain sum of resident sets.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_stats.hpp"
#include "common/test_env.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"
#include "support/main_loop.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace webview = quillmar::platform::webview;

std::string page(const std::string& call) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmar</title></head><body>"
         "<div id=\"app\">Quillmar</div><script>" +
         call + "</script></body></html>";
}

// Reported on stdout: "called" at the first call, then "settled" once the page has settled; the
// child stays a second longer so that the parent can count its process tree.
void announce_call_then_rss() {
  std::printf("called\n");
  std::fflush(stdout);
}

void announce_rss() {
  std::printf("settled\n");
  std::fflush(stdout);
}

constexpr auto kLinger = 1000ms;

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
        quillmar::test::run_on_main(app, [] { announce_rss(); });
        std::this_thread::sleep_for(kLinger);
        quillmar::test::run_on_main(app, [app] { app.exit(); });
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
  g_timeout_add(
      1500,
      [](gpointer) -> gboolean {
        announce_rss();
        g_timeout_add(
            static_cast<guint>(kLinger.count()),
            [](gpointer) -> gboolean {
              gtk_main_quit();
              return G_SOURCE_REMOVE;
            },
            nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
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

struct TreeMemory {
  long pss_kib = 0;
  long rss_kib = 0;
  int processes = 0;
  std::string names;  // the processes' command names
};

// The process and all its descendants, from the parent links in /proc.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');  // the command name may hold spaces and parentheses
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      long ppid = 0;
      if (rest >> state >> ppid) children.emplace(static_cast<pid_t>(ppid), pid);
    }
    ::closedir(d);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

TreeMemory tree_memory(pid_t root) {
  TreeMemory m;
  for (pid_t pid : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    bool counted = false;
    while (std::getline(in, line)) {
      if (line.rfind("Pss:", 0) == 0) m.pss_kib += std::atol(line.c_str() + 4), counted = true;
      if (line.rfind("Rss:", 0) == 0) m.rss_kib += std::atol(line.c_str() + 4);
    }
    if (!counted) continue;
    ++m.processes;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    m.names += (m.names.empty() ? "" : ", ") + name;
  }
  return m;
}

struct ChildRun {
  double startup_ms = 0;
  long rss_kib = 0;  // the UI process alone
  TreeMemory tree;
  bool ok = false;
};

long process_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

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
    } else if (std::strncmp(line, "settled", 7) == 0) {
      result.rss_kib = process_rss_kib(pid);
      result.tree = tree_memory(pid);
    }
  }
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.ok = result.startup_ms > 0 && result.rss_kib > 0;
  return result;
}

void BM_StartupAndMemoryAgainstBareWebKit(benchmark::State& state) {
  using quillmar::bench::print_figure;
  using quillmar::bench::Rounds;
  constexpr int kRounds = 10;
  Rounds shell_ms, bare_ms, startup_ratio, shell_pss, bare_pss, pss_ratio, shell_rss, bare_rss, rss_ratio, shell_ui,
      bare_ui;
  std::string shell_processes, bare_processes;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Which side starts alternates, so neither always finds the caches the other warmed.
      ChildRun bare, shell;
      if (round % 2 == 0)
        bare = run_child("--child-bare"), shell = run_child("--child-shell");
      else
        shell = run_child("--child-shell"), bare = run_child("--child-bare");
      if (!bare.ok || !shell.ok) {
        state.SkipWithError("a child did not reach its first call");
        return;
      }
      shell_ms.add(shell.startup_ms), bare_ms.add(bare.startup_ms),
          startup_ratio.add(shell.startup_ms / bare.startup_ms);
      shell_pss.add(shell.tree.pss_kib / 1024.0), bare_pss.add(bare.tree.pss_kib / 1024.0);
      pss_ratio.add(static_cast<double>(shell.tree.pss_kib) / static_cast<double>(bare.tree.pss_kib));
      shell_rss.add(shell.tree.rss_kib / 1024.0), bare_rss.add(bare.tree.rss_kib / 1024.0);
      rss_ratio.add(static_cast<double>(shell.tree.rss_kib) / static_cast<double>(bare.tree.rss_kib));
      shell_ui.add(shell.rss_kib / 1024.0), bare_ui.add(bare.rss_kib / 1024.0);
      shell_processes = shell.tree.names, bare_processes = bare.tree.names;
    }
  }
  print_figure("start-up to first call, shell", shell_ms, "ms", "-");
  print_figure("start-up to first call, bare WebKitGTK", bare_ms, "ms", "baseline");
  print_figure("start-up shell / bare, per round", startup_ratio, "x", "<= 1.15");
  print_figure("memory, process tree PSS, shell", shell_pss, "MiB", "-");
  print_figure("memory, process tree PSS, bare WebKitGTK", bare_pss, "MiB", "baseline");
  print_figure("memory PSS shell / bare, per round", pss_ratio, "x", "<= 1.10");
  print_figure("memory, process tree RSS sum, shell", shell_rss, "MiB", "-");
  print_figure("memory, process tree RSS sum, bare", bare_rss, "MiB", "baseline");
  print_figure("memory RSS sum shell / bare, per round", rss_ratio, "x", "<= 1.10");
  print_figure("memory, UI process alone RSS, shell", shell_ui, "MiB", "(for comparison)");
  print_figure("memory, UI process alone RSS, bare", bare_ui, "MiB", "(for comparison)");
  quillmar::bench::print_note("process tree counted: shell " + shell_processes + "; bare " + bare_processes);
  state.counters["startup_ratio_median"] = startup_ratio.median();
  state.counters["pss_ratio_median"] = pss_ratio.median();
}
BENCHMARK(BM_StartupAndMemoryAgainstBareWebKit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
