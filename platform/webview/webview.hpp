#pragma once
// The webview application framework over WebKitGTK 4.1 and GTK 3: application, state registry,
// windows, local pages from an asset resolver, the page bridge (commands and events), the
// framework's own page operations behind a grant hook, and the four services.
//
// Threads: the thread that calls App::run() runs the GTK main loop (the event-loop thread).
// Unless a declaration says otherwise, every member may be called from any thread; work that
// must happen on the event-loop thread is handed to it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quillmar::platform::webview {

using Json = nlohmann::json;

// Framework internals (defined in the sources).
struct AppCore;
struct AppConfigData;

// ---------------------------------------------------------------------------------------------
// Pages and callers

// The scheme of packaged pages, served from the asset resolver: "quillmar://localhost/<path>".
inline constexpr const char* kPageScheme = "quillmar";
// The origin of every packaged page.
inline constexpr const char* kLocalOrigin = "quillmar://localhost";

// What kind of page a call comes from: a packaged page (our scheme) or any other URL.
enum class PageKind { Local, Remote };

// Who called, as the framework recorded it for the view (top-level URL at load commit).
struct Caller {
  std::string window;  // label of the window showing the page
  std::string url;     // committed top-level URL, query and fragment included
  PageKind kind = PageKind::Remote;
  std::string origin;  // "scheme://host[:port]" (port only when not the scheme's default)
};

// One packaged file as the resolver hands it over.
struct Asset {
  std::vector<std::uint8_t> bytes;  // plain (decoded) bytes
  std::string mime_type;            // e.g. "text/html"
};

// Looks up a packaged file by the request's percent-decoded path (with its leading "/", e.g.
// "/index.html", "/" or ""); nothing = not found. Called on the event-loop thread.
using AssetResolver = std::function<std::optional<Asset>(std::string path)>;

// Where a window's page comes from.
struct PageUrl {
  // A packaged page by its path, e.g. "index.html"; served through kPageScheme.
  static PageUrl app(std::string path);
  // An external address, loaded as is.
  static PageUrl external(std::string url);
  // The URL that will be loaded.
  std::string to_string() const;

  bool local = false;
  std::string value;
};

// The two load notifications the page-load hook sees.
enum class PageLoadStage { Started, Finished };

// One load notification: the URL being loaded (at Started already the new one) and the stage.
struct PageLoadEvent {
  std::string url;
  PageLoadStage stage = PageLoadStage::Started;
};

// ---------------------------------------------------------------------------------------------
// Errors in the framework's own wording

// "Command {command} not found"
std::string command_not_found_error(const std::string& command);
// "invalid args `{key}` for command `{command}`: {what}"
std::string invalid_args_error(const std::string& command, const std::string& key, const std::string& what);
// "{operation} not allowed" (a framework operation refused by the grant hook)
std::string operation_not_allowed_error(const std::string& operation);
// "forbidden path: {path}" (a path argument outside the file scope)
std::string forbidden_path_error(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Commands

// One page call of an application command. Copies share the same answer; the first answer
// wins, later ones are ignored. resolve/reject may be called from any thread.
class Invocation {
 public:
  struct State;
  explicit Invocation(std::shared_ptr<State> state);

  // The command name as the page sent it.
  const std::string& command() const;
  // The JSON arguments as the page sent them (an object, or null when none were given).
  const Json& args() const;
  // The calling page, as recorded by the framework.
  const Caller& caller() const;

  // Answers with a JSON result; the page's promise resolves with it.
  void resolve(Json value) const;
  // Answers with an error text; the page's promise rejects with exactly that string.
  void reject(std::string message) const;
  // True once resolve or reject has been called.
  bool answered() const;

  // Required string argument; otherwise the framework's invalid-args error text.
  Result<std::string> required_string(const std::string& key) const;
  // Optional string argument: absent and null give nothing; another type gives the error text.
  Result<std::optional<std::string>> optional_string(const std::string& key) const;

 private:
  std::shared_ptr<State> state_;
};

class AppHandle;

// The application's handler of page calls: true = taken (it answers the Invocation now or
// later); false = not taken, the framework rejects with command_not_found_error.
// Called on the event-loop thread.
using CommandHandler = std::function<bool(AppHandle& app, const Invocation& call)>;

// Decides whether the caller may call application commands at all, before the call's arguments
// are read: a refused call is rejected with command_not_found_error and never reaches the
// handler. Without it every call goes to the handler. Called on the event-loop thread.
using CommandAdmission = std::function<bool(const Caller& caller)>;

// ---------------------------------------------------------------------------------------------
// Grants

// Names of the framework's own page operations, as the grant hook receives them.
namespace ops {
inline constexpr const char* kEventListen = "event:listen";
inline constexpr const char* kEventUnlisten = "event:unlisten";
inline constexpr const char* kEventEmit = "event:emit";
inline constexpr const char* kEventEmitTo = "event:emit_to";
inline constexpr const char* kAppName = "app:name";
inline constexpr const char* kAppVersion = "app:version";
inline constexpr const char* kAppIdentifier = "app:identifier";
inline constexpr const char* kAppFrameworkVersion = "app:framework_version";
inline constexpr const char* kPathResolveDirectory = "path:resolve_directory";
inline constexpr const char* kPathJoin = "path:join";
inline constexpr const char* kPathNormalize = "path:normalize";
inline constexpr const char* kPathBasename = "path:basename";
inline constexpr const char* kPathDirname = "path:dirname";
inline constexpr const char* kPathExtname = "path:extname";
inline constexpr const char* kPathIsAbsolute = "path:is_absolute";
inline constexpr const char* kFsExists = "fs:exists";
inline constexpr const char* kFsStat = "fs:stat";
inline constexpr const char* kFsLstat = "fs:lstat";
inline constexpr const char* kFsReadFile = "fs:read_file";
inline constexpr const char* kFsReadTextFile = "fs:read_text_file";
inline constexpr const char* kFsReadTextFileLines = "fs:read_text_file_lines";
inline constexpr const char* kFsReadDir = "fs:read_dir";
inline constexpr const char* kFsMkdir = "fs:mkdir";
inline constexpr const char* kDialogMessage = "dialog:message";
inline constexpr const char* kDialogAsk = "dialog:ask";
inline constexpr const char* kDialogConfirm = "dialog:confirm";
inline constexpr const char* kDialogOpen = "dialog:open";
inline constexpr const char* kDialogSave = "dialog:save";
inline constexpr const char* kShortcutRegister = "global_shortcut:register";
inline constexpr const char* kShortcutUnregister = "global_shortcut:unregister";
inline constexpr const char* kShortcutIsRegistered = "global_shortcut:is_registered";
inline constexpr const char* kShellOpen = "shell:open";
inline constexpr const char* kCredentialsGet = "credentials:get";
inline constexpr const char* kCredentialsSet = "credentials:set";
inline constexpr const char* kCredentialsDelete = "credentials:delete";
}  // namespace ops

// Decides whether the caller may use a framework operation (ops::*). Without a hook every
// operation is refused. Called on the event-loop thread.
using GrantCheck = std::function<bool(const Caller& caller, const std::string& operation)>;
// Decides whether a path argument of a file operation is inside the file scope. The path is
// already absolute, links followed, "." and ".." removed. Without a hook every path is outside.
// Called on a worker thread.
using FileScopeCheck = std::function<bool(const std::filesystem::path& path)>;

// ---------------------------------------------------------------------------------------------
// Application information and paths

// The identity the framework reports to pages and uses for its per-user folders.
struct AppInfo {
  std::string name;        // product name
  std::string version;     // semantic version text
  std::string identifier;  // reverse-domain identifier; names the per-user folders
};

// Per-user folders of the application (XDG base directories joined with the identifier).
struct AppPaths {
  std::filesystem::path home;        // $HOME
  std::filesystem::path data;        // $XDG_DATA_HOME/<identifier>
  std::filesystem::path local_data;  // same as data on Linux
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<identifier>
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path log;         // $XDG_STATE_HOME/<identifier>/logs
};

// ---------------------------------------------------------------------------------------------
// Windows

class Window;

// Called on the event-loop thread for each load notification of the window's page.
using PageLoadHook = std::function<void(Window& window, const PageLoadEvent& event)>;

// A handle to a window by its label; stays valid as a value, operations fail once the window
// is gone.
class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label);

  // The window's label.
  const std::string& label() const;
  // The committed top-level URL of its page ("" before the first commit).
  std::string url() const;
  // Hides the window; its page stays loaded and running. Waits until done.
  Status hide() const;
  // Shows a hidden window again. Waits until done.
  Status show() const;
  // Evaluates a script in the window's top frame without waiting for it; failures are dropped.
  void eval(std::string script) const;
  // Takes a PNG snapshot of the visible part of the page; the callback runs on the event-loop thread.
  void snapshot(std::function<void(Result<std::vector<std::uint8_t>>)> done) const;
  // Closes and destroys the window; its label becomes free. Waits until done.
  Status close() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

// Builds one window with a web view. Values not set keep GTK's and WebKit's defaults.
class WindowBuilder {
 public:
  WindowBuilder(const AppHandle& app, std::string label, PageUrl url);

  // Window title.
  WindowBuilder& title(std::string title);
  // Inner (content) size in logical pixels.
  WindowBuilder& inner_size(int width, int height);
  // Minimum inner size in logical pixels.
  WindowBuilder& min_inner_size(int width, int height);
  // Centre the window on the screen.
  WindowBuilder& center();
  // Keep this window's website data (storage, cookies, cache) under the directory; without it
  // the web view uses WebKit's default store shared by all such windows.
  WindowBuilder& data_directory(std::filesystem::path dir);
  // Hook for both load notifications of every page load.
  WindowBuilder& on_page_load(PageLoadHook hook);
  // Creates and shows the window and starts loading its page. Fails when the label is taken.
  // Waits until the window exists.
  Result<Window> build();

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
  PageUrl url_;
  std::string title_;
  std::optional<std::pair<int, int>> size_;
  std::optional<std::pair<int, int>> min_size_;
  bool center_ = false;
  std::optional<std::filesystem::path> data_dir_;
  PageLoadHook hook_;
};

// ---------------------------------------------------------------------------------------------
// Services

// Opening URLs and paths with the user's default application (xdg-open).
class Opener {
 public:
  explicit Opener(std::shared_ptr<AppCore> core);
  // Starts xdg-open with the URL and does not wait; fails when it cannot be started.
  Status open_url(const std::string& url) const;
  // Starts xdg-open with the path and does not wait; fails when it cannot be started.
  Status open_path(const std::filesystem::path& path) const;

 private:
  std::shared_ptr<AppCore> core_;
};

// Metadata of a path as the file service reports it.
struct FileInfo {
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // since the Unix epoch
  bool readonly = false;
};

// One folder entry.
struct DirEntry {
  std::string name;
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;
};

// The read side of file access plus folder creation. No grant or scope check here: those apply
// to page calls only.
class Files {
 public:
  // Whether the path exists.
  static bool exists(const std::filesystem::path& path);
  // Metadata, following links (follow = true) or not.
  static Result<FileInfo> stat(const std::filesystem::path& path, bool follow);
  // The whole file as bytes.
  static Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
  // The whole file as UTF-8 text.
  static Result<std::string> read_text_file(const std::filesystem::path& path);
  // The file's lines without their line ends.
  static Result<std::vector<std::string>> read_text_file_lines(const std::filesystem::path& path);
  // The folder's entries, sorted by name.
  static Result<std::vector<DirEntry>> read_dir(const std::filesystem::path& path);
  // Creates the folder (with its parents when recursive).
  static Status mkdir(const std::filesystem::path& path, bool recursive);
};

// Message and file dialogs (GTK). Dialogs are modal to the given window when it exists.
// The callbacks run on the event-loop thread.
enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::string parent_window;  // window label; "" for none
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
  std::string title;
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
  bool directory = false;  // choose folders instead of files (open only)
  bool multiple = false;   // allow several (open only)
  std::string parent_window;
};

class Dialogs {
 public:
  explicit Dialogs(std::shared_ptr<AppCore> core);
  // Shows a message dialog; done(true) for OK/Yes, done(false) for Cancel/No/closed.
  void message(MessageDialog dialog, std::function<void(bool)> done) const;
  // Chooses files or folders to open; nothing when cancelled.
  void open(FileDialog dialog, std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) const;
  // Chooses a file to save; nothing when cancelled.
  void save(FileDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done) const;

 private:
  std::shared_ptr<AppCore> core_;
};

// Modifier keys of a shortcut (bit set).
enum Modifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

// A key combination: modifiers plus an X keysym name ("R", "F5", "space").
struct Shortcut {
  unsigned modifiers = 0;
  std::string key;

  // Parses "Super+Shift+R"; "Command"/"Cmd"/"Meta" mean Super, "Ctrl" Control, "Option" Alt.
  static Result<Shortcut> parse(const std::string& text);
  // Canonical text, e.g. "Shift+Super+R".
  std::string to_string() const;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

// Receives every press and release of a registered shortcut, on the event-loop thread.
using ShortcutHandler = std::function<void(AppHandle& app, const Shortcut& shortcut, ShortcutState state)>;

// System-wide shortcuts grabbed on the X root window.
class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(std::shared_ptr<AppCore> core);
  // Grabs the combination (also with Caps Lock and Num Lock on); fails when another client has it.
  Status register_shortcut(const Shortcut& shortcut) const;
  // Releases the grab; fails when it was not registered.
  Status unregister_shortcut(const Shortcut& shortcut) const;
  // Whether this application has registered the combination.
  bool is_registered(const Shortcut& shortcut) const;

 private:
  std::shared_ptr<AppCore> core_;
};

// Secrets in the system's credential store (the Secret Service, through libsecret). Each secret
// is found by two attributes: the service name given to the builder and a key. Nothing here
// falls back to another store: without a reachable Secret Service every call fails.
// The calls block on D-Bus; the page operations run them on a worker.
class Credentials {
 public:
  explicit Credentials(std::string service);
  // The secret stored under the key; nothing when there is none.
  Result<std::optional<std::string>> get(const std::string& key) const;
  // Stores (or replaces) the secret under the key.
  Status set(const std::string& key, const std::string& secret) const;
  // Removes the secret; removing one that is not there succeeds.
  Status remove(const std::string& key) const;
  // A key the service accepts: 1 to 64 ASCII letters, digits, ".", "-" or "_".
  static bool valid_key(const std::string& key);

 private:
  std::string service_;
};

// The question shown when a packaged page asks for the microphone (or camera); a remote page's
// request is refused without asking.
struct MediaPermissionPrompt {
  std::string title;
  std::string text;        // the question
  std::string detail;      // a second line; "" for none
  std::string allow_label;  // the default button (Return)
  std::string deny_label;   // also what closing the dialog or Escape means
};

// ---------------------------------------------------------------------------------------------
// Application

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
  // Runs the task on the event-loop thread (at once when called there).
  void run_on_main(std::function<void()> task) const;
  // Ends the event loop; App::run returns.
  void exit() const;

  // Identity of the application.
  const AppInfo& info() const;
  // Per-user folders; an error when the home directory cannot be determined.
  Result<AppPaths> paths() const;

  // Services; each fails when it was not registered with the builder.
  Result<Opener> opener() const;
  Result<Dialogs> dialogs() const;
  Result<GlobalShortcuts> global_shortcuts() const;
  // Whether the file service was registered (its functions are the static members of Files).
  bool has_files() const;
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
  // Number of asynchronous workers (default: max(4, hardware threads)).
  AppBuilder& worker_threads(std::size_t count);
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
