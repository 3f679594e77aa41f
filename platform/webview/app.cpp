// Application builder, handle, event loop, worker pool and web contexts.
#include "platform/webview/internal.hpp"
#include "platform/webview/x11_shortcuts.hpp"

namespace quillmar::platform::webview {

// ---- error texts -----------------------------------------------------------------------------

std::string command_not_found_error(const std::string& command) { return "Command " + command + " not found"; }

// For example, ("open", "path", "expected a string") gives "invalid args `path` for command
// `open`: expected a string".
std::string invalid_args_error(const std::string& command, const std::string& key, const std::string& what) {
  return "invalid args `" + key + "` for command `" + command + "`: " + what;
}

std::string operation_not_allowed_error(const std::string& operation) { return operation + " not allowed"; }

std::string forbidden_path_error(const std::string& path) { return "forbidden path: " + path; }

// ---- PageUrl ---------------------------------------------------------------------------------

PageUrl PageUrl::app(std::string path) {
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return PageUrl{true, std::move(path)};
}

PageUrl PageUrl::external(std::string url) { return PageUrl{false, std::move(url)}; }

std::string PageUrl::to_string() const {
  if (!local) return value;
  // app() stripped the leading slashes, so app("//index.html") yields kLocalOrigin, exactly one
  // "/", then "index.html".
  return std::string(kLocalOrigin) + "/" + value;
}

// ---- worker pool -----------------------------------------------------------------------------

WorkerPool::WorkerPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    // stop_ is set under the lock, so a worker cannot miss it between checking the predicate and
    // starting to wait.
    stop_ = true;
  }
  cv_.notify_all();
  // A worker returns only once the queue is empty, so destruction waits for every task already
  // posted.
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, queue drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs outside the lock, so workers run tasks in parallel and a task can post further
    // tasks.
    task();
  }
}

namespace {
// WebKit's default context outlives an application; its scheme handler asks for the current one.
AppCore* g_current_core = nullptr;
}  // namespace

// ---- AppCore ---------------------------------------------------------------------------------

AppCore::~AppCore() {
  // The global is cleared only if it still points here, because a core built later may already
  // have replaced it.
  if (g_current_core == this) g_current_core = nullptr;
  shortcuts.reset();
  extra_ca.reset();
  loop.reset();
}

namespace {
// Passed by the poster after it built the task and by the loop before it runs it: GLib's own locks
// are invisible to ThreadSanitizer, this one shows it the hand-over.
std::mutex g_post_fence;
}  // namespace

void AppCore::post_main(std::function<void()> task) {
  // The task moves to the heap and GLib holds the pointer; the destroy notify deletes it when the
  // source is destroyed.
  auto* owned = new std::function<void()>(std::move(task));
  { std::lock_guard fence(g_post_fence); }
  // Always queued (never run inline), so the set-up step and exit() wait for the running loop.
  const GSourcePtr source(g_idle_source_new());
  // Default priority, not an idle one, so the task does not wait until the loop has nothing else
  // to do.
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        { std::lock_guard fence(g_post_fence); }
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // Attaching to main_context makes the loop thread run the task, whatever thread posted it; the
  // context holds its own reference to the source.
  g_source_attach(source.get(), main_context);
}

Status AppCore::call_main_status(std::function<Status()> f) {
  // Wraps the Status in a Result<bool> so call_main can carry it back; the bool is dropped and
  // only an error is passed on.
  auto r = call_main<bool>([f = std::move(f)]() -> Result<bool> {
    Status s = f();
    if (!s) return err(s.error());
    return true;
  });
  if (!r) return err(r.error());
  return {};
}

std::shared_ptr<View> AppCore::find_view(const std::string& label) {
  // The shared_ptr is copied under views_mu, so the view stays alive after unlocking even if it is
  // removed from the map.
  std::lock_guard lock(views_mu);
  auto it = views.find(label);
  if (it == views.end()) return nullptr;
  return it->second;
}

namespace {

// Serves packaged pages; refuses documents of other origins in the view.
void serve_local(WebKitURISchemeRequest* request, gpointer) {
  // The handler is registered with no user data and contexts outlive an App, so the current core
  // is read from the global.
  AppCore* core = g_current_core;
  if (!core) {
    g_autoptr(GError) e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no application");
    webkit_uri_scheme_request_finish_error(request, e);
    return;
  }
  WebKitWebView* wv = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<View> view;
  {
    std::lock_guard lock(core->views_mu);
    // Linear search, because the map is keyed by label; a request from an unknown view is refused
    // below.
    for (auto& [label, v] : core->views)
      if (v->web_view == wv) view = v;
  }
  auto fail = [&](const char* why) {
    g_autoptr(GError) e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, e);
  };
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // A remote document in this view may neither embed nor fetch packaged files.
  if (!view || (view->committed && view->kind != PageKind::Local && view->framework_local_load != uri)) {
    logger()->warn("packaged file refused to a remote page: {}", redact_url(uri));
    fail("not allowed");
    return;
  }
  // A URI that packaged_path cannot map, or a missing resolver, is answered as "not found", the
  // same as an absent file.
  const auto path = packaged_path(uri);
  if (!path || !core->cfg.assets) {
    fail("not found");
    return;
  }
  std::optional<Asset> asset = core->cfg.assets(*path);
  if (!asset) {
    fail("not found");
    return;
  }
  // g_bytes_new copies the data, so the stream does not depend on asset, which is destroyed when
  // the function returns.
  const GBytesPtr bytes(g_bytes_new(asset->bytes.data(), asset->bytes.size()));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

WebKitWebContext* AppCore::context_for(const std::optional<std::filesystem::path>& data_dir) {
  // An absent data directory, or an empty path, maps to the empty key, which selects WebKit's
  // default context; each other directory gets one cached context.
  const std::string key = data_dir ? data_dir->string() : std::string();
  if (auto it = contexts.find(key); it != contexts.end()) return it->second;
  WebKitWebContext* ctx = nullptr;
  if (key.empty()) {
    ctx = webkit_web_context_get_default();
  } else {
    std::error_code ec;
    std::filesystem::create_directories(*data_dir, ec);
    const GObjectPtr<WebKitWebsiteDataManager> mgr(
        webkit_website_data_manager_new("base-data-directory", key.c_str(), "base-cache-directory",
                                        (*data_dir / "cache").c_str(), nullptr));
    ctx = webkit_web_context_new_with_website_data_manager(mgr.get());
  }
  // Contexts stay alive for the process (WebKit keeps their network and web processes anyway).
  static std::set<WebKitWebContext*> registered;
  // The set is static because the default context is shared by successive applications; the scheme
  // is registered only the first time a context is seen.
  if (registered.insert(ctx).second) {
    webkit_web_context_register_uri_scheme(ctx, kPageScheme, serve_local, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    // A secure scheme counts as a secure origin, and a CORS-enabled one can take part in
    // cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kPageScheme);
  }
  // The TLS-error signal only covers top-level loads; a page's own requests need this up front.
  if (extra_ca) {
    // This runs only for a context created or looked up here for the first time, since cached
    // contexts returned earlier; empty host names are skipped.
    for (const std::string& host : cfg.extra_ca_hosts)
      if (!host.empty()) webkit_web_context_allow_tls_certificate_for_host(ctx, extra_ca.get(), host.c_str());
  }
  contexts[key] = ctx;
  return ctx;
}

// ---- AppHandle -------------------------------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

std::shared_ptr<void> AppHandle::state_by_type(std::type_index type) const {
  // state<T>() casts the result back, which matches because manage<T> stored it under typeid(T).
  auto it = core_->cfg.states.find(type);
  return it == core_->cfg.states.end() ? nullptr : it->second;
}

Status AppHandle::emit(const std::string& event, const Json& payload) const {
  // On the loop thread the event is dispatched at once, even before run(); other threads can queue
  // one only while the loop runs.
  if (!core_->running.load() && !core_->on_main_thread()) return err("the application is not running");
  auto core = core_;
  if (core->on_main_thread()) {
    core->dispatch_event(event, payload, "");
  } else {
    // The captured copies keep the core, event and payload alive until the queued task runs.
    core->post_main([core, event, payload] { core->dispatch_event(event, payload, ""); });
  }
  return {};
}

std::optional<Window> AppHandle::get_window(const std::string& label) const {
  if (!core_->find_view(label)) return std::nullopt;
  return Window(core_, label);
}

void AppHandle::spawn(std::function<void()> task) const { core_->pool->post(std::move(task)); }

void AppHandle::spawn_serial(std::function<void()> task) const { core_->serial->post(std::move(task)); }

void AppHandle::exit() const {
  auto core = core_;
  // Queued so that exit works from any thread; if it is called during set-up, it takes effect once
  // the loop runs.
  core->post_main([core] {
    if (core->loop) g_main_loop_quit(core->loop.get());
  });
}

const AppInfo& AppHandle::info() const { return core_->cfg.info; }

Result<AppFolders> AppHandle::paths() const { return app_folders(core_->cfg.info.identifier); }

Result<Opener> AppHandle::opener() const {
  if (!core_->cfg.opener) return err("the opener service is not registered");
  return Opener(core_);
}

Result<Dialogs> AppHandle::dialogs() const {
  if (!core_->cfg.dialogs) return err("the dialog service is not registered");
  return Dialogs(core_);
}

Result<GlobalShortcuts> AppHandle::global_shortcuts() const {
  if (!core_->cfg.shortcuts) return err("the global shortcut service is not registered");
  return GlobalShortcuts(core_);
}

Result<Credentials> AppHandle::credentials() const {
  if (!core_->cfg.credential_service) return err("the credential service is not registered");
  return Credentials(*core_->cfg.credential_service);
}

// ---- AppBuilder ------------------------------------------------------------------------------

AppBuilder::AppBuilder() : cfg_(std::make_shared<AppConfigData>()) {}

AppBuilder& AppBuilder::info(AppInfo info) {
  cfg_->info = std::move(info);
  return *this;
}
AppBuilder& AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  cfg_->states[type] = std::move(state);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  cfg_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  cfg_->command_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::command_admission(CommandAdmission check) {
  cfg_->command_admission = std::move(check);
  return *this;
}
AppBuilder& AppBuilder::assets(AssetResolver resolver) {
  cfg_->assets = std::move(resolver);
  return *this;
}
AppBuilder& AppBuilder::grants(GrantCheck check) {
  cfg_->grants = std::move(check);
  return *this;
}
AppBuilder& AppBuilder::file_scope(FileScopeCheck check) {
  cfg_->file_scope = std::move(check);
  return *this;
}
AppBuilder& AppBuilder::opener_service() {
  cfg_->opener = true;
  return *this;
}
AppBuilder& AppBuilder::files_service() {
  cfg_->files = true;
  return *this;
}
AppBuilder& AppBuilder::dialog_service() {
  cfg_->dialogs = true;
  return *this;
}
AppBuilder& AppBuilder::global_shortcut_service(ShortcutHandler handler) {
  cfg_->shortcuts = true;
  cfg_->shortcut_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::extra_ca_file(std::filesystem::path file) {
  cfg_->extra_ca_file = std::move(file);
  return *this;
}

AppBuilder& AppBuilder::extra_ca_hosts(std::vector<std::string> hosts) {
  cfg_->extra_ca_hosts = std::move(hosts);
  return *this;
}
AppBuilder& AppBuilder::credential_service(std::string service_name) {
  cfg_->credential_service = std::move(service_name);
  return *this;
}
AppBuilder& AppBuilder::local_page_settings(Json settings) {
  cfg_->local_page_settings = std::move(settings);
  return *this;
}
AppBuilder& AppBuilder::media_permission_prompt(MediaPermissionPrompt prompt) {
  cfg_->media_prompt = std::move(prompt);
  return *this;
}

Result<App> AppBuilder::build() {
  g_autoptr(GError) error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error))
    return err(std::string("GTK initialisation failed: ") + message_or(error, "cannot open the display"));
  auto core = std::make_shared<AppCore>();
  // The configuration is copied, so changing the builder after build() does not affect this App.
  core->cfg = *cfg_;
  core->main_context = g_main_context_default();
  core->main_thread = std::this_thread::get_id();
  core->loop.reset(g_main_loop_new(core->main_context, FALSE));
  // The newest build replaces the global that serve_local reads.
  g_current_core = core.get();

  if (!core->cfg.extra_ca_file.empty()) {
    g_autoptr(GError) e = nullptr;
    core->extra_ca.reset(g_tls_certificate_new_from_file(core->cfg.extra_ca_file.c_str(), &e));
    // A file that cannot be read as a certificate makes the whole build fail.
    if (!core->extra_ca)
      return err("extra CA file " + core->cfg.extra_ca_file.string() + ": " + message_or(e, "unreadable"));
  }

  if (core->cfg.shortcuts) {
    auto grabber = X11Shortcuts::open(core.get());
    if (!grabber) return err(grabber.error());
    core->shortcuts = std::move(grabber.value());
  }

  // At least 4 workers: 2 hardware threads give 4 and 16 give 16, and a reported 0 also gives 4.
  core->pool = std::make_unique<WorkerPool>(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  // A single thread runs spawn_serial tasks one at a time, in posting order.
  core->serial = std::make_unique<WorkerPool>(1);
  return App(core);
}

// ---- App -------------------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::~App() {
  if (!core_) return;
  // Windows go before the core they point back to.
  std::map<std::string, std::shared_ptr<View>> views;
  {
    std::lock_guard lock(core_->views_mu);
    // The map is copied, so the destroy calls below run without holding views_mu.
    views = core_->views;
  }
  for (auto& [label, v] : views)
    if (v->window) gtk_widget_destroy(v->window);
  // Dispatches pending sources without blocking until none remain, so destroy handling finishes
  // before the pools go.
  while (g_main_context_iteration(core_->main_context, FALSE)) {
  }
  // Each pool waits for its queued tasks, which may still use the core.
  core_->serial.reset();
  core_->pool.reset();
}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

AppHandle App::handle() const { return AppHandle(core_); }

Status App::run() {
  auto core = core_;
  core->running = true;
  Status setup_status;
  bool setup_done = false;
  // Queued, so the set-up step runs on the loop thread once g_main_loop_run below has started.
  core->post_main([&] {
    if (core->cfg.setup) {
      AppHandle h(core);
      setup_status = core->cfg.setup(h);
    }
    setup_done = true;
    if (!setup_status) {
      logger()->error("set-up failed: {}", setup_status.error());
      // A failed set-up stops the loop before any window exists, and run() returns that status.
      g_main_loop_quit(core->loop.get());
    }
  });
  g_main_loop_run(core->loop.get());
  // Cleared so that emit from another thread fails instead of queuing work for a stopped loop.
  core->running = false;
  // If the loop ended before the set-up task ran, setup_done stays false and success is returned.
  if (setup_done && !setup_status) return setup_status;
  return {};
}

}  // namespace quillmar::platform::webview
