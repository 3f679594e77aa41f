#pragma once
// The application: its builder, the built App that runs the loop, and the handle callbacks get.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "common/app_folders.hpp"
#include "common/result.hpp"
#include "platform/webview/grants.hpp"
#include "platform/webview/invocation.hpp"
#include "platform/webview/services.hpp"
#include "platform/webview/types.hpp"
#include "platform/webview/window.hpp"

namespace quillmar::platform::webview {

// Cheap copyable handle to the running application.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core);

  // The shared state object registered for type T; nullptr when none was registered.
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_by_type(std::type_index(typeid(T))));
  }

  // Sends an event to the pages of every window that listen to it; the handler gets
  // {event, payload}. Fails only when the application is not running.
  Status emit(const std::string& event, const Json& payload) const;
  // Looks a window up by its label.
  std::optional<Window> get_window(const std::string& label) const;
  // Runs the task on the worker pool.
  void spawn(std::function<void()> task) const;
  // Runs the task on a thread of its own, one task after another in the order given: for tasks
  // that may wait long, so that their waiting never takes a worker of the pool.
  void spawn_serial(std::function<void()> task) const;
  // Ends the event loop; App::run returns.
  void exit() const;

  // Identity of the application.
  const AppInfo& info() const;
  // Per-user folders (app_folders for the identifier); an error without an absolute home directory.
  Result<AppFolders> paths() const;

  // Services; each fails when it was not registered with the builder.
  Result<Opener> opener() const;
  Result<Dialogs> dialogs() const;
  Result<GlobalShortcuts> global_shortcuts() const;
  Result<Credentials> credentials() const;

  // Internal access for the framework's own classes.
  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<void> state_by_type(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// Runs once on the event-loop thread when the loop is ready, before any window exists.
// An error ends App::run with that error.
using SetupHook = std::function<Status(AppHandle& app)>;

class App;

// Collects everything the application needs before it is built.
class AppBuilder {
 public:
  AppBuilder();

  // Identity (name, version, identifier).
  AppBuilder& info(AppInfo info);
  // Registers a shared state object under its type T (one per type; a later one replaces it).
  template <typename T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
  }
  // The set-up step.
  AppBuilder& setup(SetupHook hook);
  // The handler of page calls of application commands.
  AppBuilder& invoke_handler(CommandHandler handler);
  // The admission check that runs before the handler.
  AppBuilder& command_admission(CommandAdmission check);
  // The resolver of packaged files served through kPageScheme.
  AppBuilder& assets(AssetResolver resolver);
  // The grant check for framework operations.
  AppBuilder& grants(GrantCheck check);
  // The file scope check for path arguments of file and shell operations.
  AppBuilder& file_scope(FileScopeCheck check);
  // Services (each also adds its page API to window.__HOST__).
  AppBuilder& opener_service();
  AppBuilder& files_service();
  AppBuilder& dialog_service();
  AppBuilder& global_shortcut_service(ShortcutHandler handler);
  // A PEM file of extra certificates the web views trust besides the system's (test servers);
  // "" for none.
  AppBuilder& extra_ca_file(std::filesystem::path file);
  // Hosts (bare, no port) for which a certificate of the extra CA file is trusted from the start,
  // so that requests a page makes itself (fetch) reach them too, not only top-level loads.
  AppBuilder& extra_ca_hosts(std::vector<std::string> hosts);
  // The credential store service under the given service name (its page API is added to
  // window.__HOST__ as `credentials`).
  AppBuilder& credential_service(std::string service_name);
  // A JSON value every packaged page finds as window.__QUILLMAR_SETTINGS__ (frozen) before its
  // own scripts run. Remote pages never get it.
  AppBuilder& local_page_settings(Json settings);
  // Media capture for packaged pages: WebKit's media-stream support is switched on for windows
  // that open on a packaged page, and each request asks the user with this prompt. Without it
  // every media request is refused.
  AppBuilder& media_permission_prompt(MediaPermissionPrompt prompt);

  // Initialises GTK, the services and the worker pool. Call on the thread that will run the loop.
  Result<App> build();

 private:
  AppBuilder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<AppConfigData> cfg_;
};

// The built application.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  ~App();
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;

  // A handle for use outside the loop's callbacks.
  AppHandle handle() const;
  // Runs the set-up step, then the GTK main loop on the calling thread until exit() or until
  // the last window is closed. Returns the set-up step's error when it fails.
  Status run();

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace quillmar::platform::webview
