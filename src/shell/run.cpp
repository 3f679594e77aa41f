/*
 * Starts the desktop program: run refuses a second instance, creates the shared AppState, wires
 * the builder and the application context, and runs the event loop. The context is built on a
 * dedicated thread with an 8 MiB stack and handed back through a ContextJob that is read after the
 * join. Any start-up failure ends the process.
 */
#include "shell/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "common/log.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "config/settings.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/ending.hpp"
#include "shell/fault.hpp"
#include "shell/instance_lock.hpp"
#include "shell/model_commands.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace quillmar {
namespace {

// 8 MiB, that is 8 * 1024 * 1024 = 8388608 bytes, for the thread that builds the context.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Carries the outcome from the thread back to build_context; it stays empty if the thread ends
// without emplacing a result.
struct ContextJob {
  std::optional<Result<config::AppContext>> result;
};

void* build_context_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace(config::build_app_context(config::packaged_assets()));
  } catch (const std::exception& e) {
    job->result.emplace(Error{e.what()});
  }
  return nullptr;
}

// The context is built on a thread of its own with a generous stack; the caller waits for it.
config::AppContext build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  ContextJob job;
  pthread_t thread;
  // When the stack size can't be set, rc is already nonzero, so no thread is created and the
  // process ends on the next line.
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) end_process(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  // An error result, or no result at all, prints the message to stderr and exits with code 101
  // without running destructors.
  if (!job.result || !job.result->ok()) {
    std::fprintf(stderr, "failed to create the application context: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.result).value();
}

}  // namespace

webview::AppBuilder make_app_builder(std::shared_ptr<AppState> state) {
  webview::AppBuilder builder;
  builder.opener_service().files_service().dialog_service().global_shortcut_service(on_shortcut_event);
  builder.manage(std::move(state));
  builder.setup(setup_app).invoke_handler(dispatch_command).command_admission(is_admitted);
  return builder;
}

void apply_app_context(webview::AppBuilder& builder, std::shared_ptr<config::AppContext> context) {
  builder.info({context->config.product_name, context->config.version, context->config.identifier});
  if (context->assets != nullptr) {
    // Each closure captures the shared_ptr, so the context lives as long as the builder's
    // handlers; a path that serve_asset can't serve answers with no asset.
    builder.assets([context](std::string path) -> std::optional<webview::Asset> {
      auto served = config::serve_asset(*context->assets, path);
      if (!served) return std::nullopt;
      return webview::Asset{std::move(served->body), std::move(served->content_type)};
    });
  }
  builder.grants([context](const webview::Caller& caller, const std::string& operation) {
    // A grant holds only when the context's grants accept the operation for this page, local or
    // external, and for its window.
    config::CallingPage page{caller.kind == webview::PageKind::Local, caller.url};
    return context->grants.check(operation, page, caller.window).ok();
  });
  builder.file_scope([context](const std::filesystem::path& path) {
    return config::check_file_scope(context->file_scope, path).ok();
  });
  builder.extra_ca_file(settings::extra_ca_file());
  builder.credential_service(context->config.identifier);
  // The page's addresses name the same hosts as the shell's admission and overlay checks.
  const std::string web_app_host = settings::web_app_host();
  const std::string auth_url = settings::auth_backend_url();
  builder.local_page_settings({{"WEB_APP_HOST", web_app_host},
                               {"AUTH_BACKEND_URL", auth_url},
                               {"AUTH_BACKEND_KEY", settings::auth_backend_key()}});
  std::vector<std::string> hosts;
  for (const std::string& address : {"https://" + web_app_host + "/", auth_url}) {
    if (auto parsed = url::Url::parse(address); parsed && parsed.value().host())
      hosts.push_back(*parsed.value().host());
  }
  builder.extra_ca_hosts(std::move(hosts));
  builder.media_permission_prompt({"Mikrofon-Zugriff", "Quillmar möchte auf dein Mikrofon zugreifen.",
                                   "Quillmar Desktop benötigt Zugriff auf dein Mikrofon, um Gespräche aufzuzeichnen.",
                                   "Erlauben", "Nicht erlauben"});
}

void run() {
  log::init_from_env();
  // Before the shortcut is grabbed: a second start would otherwise blame another program for it.
  std::optional<InstanceLock> instance;
  // There are three outcomes: if acquisition failed, the run goes on unguarded; if another
  // instance holds the lock, the process exits with code 1; otherwise the lock is kept in
  // `instance` until run returns.
  if (auto lock = InstanceLock::acquire(InstanceLock::default_dir()); !lock) {
    log::get(log::kShell)->warn("no check for a second start: {}", lock.error());
  } else if (!lock.value()) {
    std::fprintf(stderr, "%s\n", kAlreadyRunning);
    std::fflush(stderr);
    std::_Exit(1);
  } else {
    instance = std::move(lock).value();
  }

  // The builder gets this same shared_ptr, so run_to_end below works on the state that the
  // commands see.
  auto state = std::make_shared<AppState>(WhisperRunner(), transcribe_with_whisper);
  auto builder = make_app_builder(state);
  auto context = std::make_shared<config::AppContext>(build_context());
  apply_app_context(builder, context);

  auto app = builder.build();
  if (!app) end_process("error while running Quillmar Desktop: " + app.error());
  if (auto ran = run_to_end(std::move(app).value(), *state); !ran) {
    end_process("error while running Quillmar Desktop: set-up failed: " + ran.error());
  }
  // Before anything static goes: download threads still running would use it.
  shutdown_model_downloads();
}

}  // namespace quillmar
