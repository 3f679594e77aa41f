#pragma once
// Framework internals shared by the webview sources; not part of the public API.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/log.hpp"
#include "platform/webview/glib_ptr.hpp"
#include "platform/webview/webview.hpp"
#include "url/redact.hpp"

namespace quillmar::platform::webview {

inline constexpr const char* kLogTarget = "quillmar_desktop_lib::webview";
inline constexpr const char* kMessageHandler = "__quillmar_ipc";

inline std::shared_ptr<spdlog::logger> logger() { return quillmar::log::get(kLogTarget); }

// Everything the builder collects.
struct AppConfigData {
  AppInfo info;
  std::map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
  CommandHandler command_handler;
  CommandAdmission command_admission;
  AssetResolver assets;
  GrantCheck grants;
  FileScopeCheck file_scope;
  bool opener = false;
  bool files = false;
  bool dialogs = false;
  bool shortcuts = false;
  ShortcutHandler shortcut_handler;
  std::filesystem::path extra_ca_file;
  std::vector<std::string> extra_ca_hosts;
  std::optional<std::string> credential_service;
  std::optional<Json> local_page_settings;
  std::optional<MediaPermissionPrompt> media_prompt;
};

// A fixed set of threads running queued tasks.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  void post(std::function<void()> task);

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Per-window state; touched on the event-loop thread only.
struct View {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  PageLoadHook hook;
  std::function<void(AppHandle&)> closed_hook;

  // What the framework recorded for the committed top-level document.
  std::string committed_url;
  PageKind kind = PageKind::Remote;
  std::string origin;
  bool committed = false;

  // Bridge token of the committed document, and the one handed to the document being loaded.
  std::string token;
  std::string pending_token;
  // Names the committed document as the receiver of events (and the same for the one loading);
  // known to the page, unlike the token, so it proves nothing.
  std::string event_key;
  std::string pending_event_key;

  // A load of our scheme that the framework itself started (the initial page).
  std::string framework_local_load;
  // The window's first external address when it carries a query or a fragment (it may hold
  // credentials): loaded with a request that no cache may store or record.
  std::string unstored_load;
  // That address and where the server sent it on, as WebKit names them: a history visit or a
  // reload of one of them would go without that request, so the framework loads it itself.
  std::set<std::string> unstored_addresses;

  // Event names the committed document listens to (count of listeners per name).
  std::map<std::string, int> listening;

  bool destroyed = false;
};

class X11Shortcuts;

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppConfigData cfg;
  GMainContext* main_context = nullptr;
  std::thread::id main_thread;
  GMainLoopPtr loop;
  std::atomic<bool> running{false};
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<WorkerPool> serial;  // one thread: AppHandle::spawn_serial
  // Argument text (in UTF-16 units) of the calls not yet answered and gone; bounded by the bridge.
  std::atomic<std::size_t> length_in_flight{0};

  std::mutex views_mu;  // guards the map itself (lookups from any thread)
  std::map<std::string, std::shared_ptr<View>> views;

  std::map<std::string, WebKitWebContext*> contexts;  // by data directory ("" = WebKit's default)
  GObjectPtr<GTlsCertificate> extra_ca;
  std::unique_ptr<X11Shortcuts> shortcuts;

  ~AppCore();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  // Queues a task for the event-loop thread.
  void post_main(std::function<void()> task);
  // Runs f on the event-loop thread and waits for its result; an error when the loop has ended.
  template <typename R>
  Result<R> call_main(std::function<Result<R>()> f);
  Status call_main_status(std::function<Status()> f);

  std::shared_ptr<View> find_view(const std::string& label);
  WebKitWebContext* context_for(const std::optional<std::filesystem::path>& data_dir);

  // Bridge and operations (bridge.cpp, operations.cpp).
  void handle_message(View& view, JSCValue* message, WebKitScriptMessageReply* reply);
  void run_operation(View& view, const Caller& caller, const std::string& op, const Json& args, const Invocation& call);
  void dispatch_event(const std::string& event, const Json& payload, const std::string& only_window);
};

template <typename R>
Result<R> AppCore::call_main(std::function<Result<R>()> f) {
  if (on_main_thread()) return f();
  if (!running.load()) return err("the application is not running");
  auto promise = std::make_shared<std::promise<Result<R>>>();
  auto future = promise->get_future();
  post_main([promise, f = std::move(f)] { promise->set_value(f()); });
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (!running.load()) return err("the application is not running");
  }
  return future.get();
}

// Page scripts (page_api.cpp): the core bridge with its token and the service APIs.
std::string core_page_script(const std::string& token, const std::string& event_key);
std::string dialog_page_script();
std::string files_page_script();
std::string shortcut_page_script();
std::string shell_page_script();
std::string credentials_page_script();
// Defines window.__QUILLMAR_SETTINGS__ as the frozen value.
std::string page_settings_script(const Json& settings);
// For packaged documents: counts the document's own capture requests still unanswered.
std::string media_page_script();

// Credential operations (credentials.cpp): answered from a worker.
void run_credential_operation(AppCore& core, const std::string& op, const Json& args, const Invocation& call);

// Media capture requests (media_permission.cpp): answers WebKit's permission-request signal.
gboolean on_permission_request(AppCore& core, View& view, WebKitPermissionRequest* request);

// URL readings (url.cpp), all by the WHATWG parser of url/url.hpp.
// The percent-decoded path a packaged file is looked up by, for "quillmar://localhost/<path>" only.
std::optional<std::string> packaged_path(const std::string& url);
// Whether the URL is one of ours: a packaged file by packaged_path. It sets a page's kind, which the
// grants and admission trust, so it reads no wider than what is served.
bool is_local_url(const std::string& url);
// "scheme://host[:port]" (port only when not the scheme's default); "" when the URL does not parse
// or has no host.
std::string origin_of(const std::string& url);
// The URL's host as WebKit's certificate exceptions name it (an IPv6 address without brackets).
std::optional<std::string> host_of(const std::string& url);
// The serialised URL when it is an http, https, mailto or tel URL: what the opener may be given.
std::optional<std::string> url_to_open(const std::string& url);
// Whether the URL has a query or a fragment (an empty "?" or "#" counts).
bool has_query_or_fragment(const std::string& url);
// URLs in logs: url::redact_url (url/redact.hpp).
using url::redact_url;
// A fresh random token (128 bits, hex).
std::string random_token();

// The answer envelope of a refused call, {"ok":false,"error":message}, as the text the core page
// script reads (invocation.cpp): for Invocation::reject and the calls refused before there is one.
std::string error_answer(std::string message);

// Invocation construction (invocation.cpp).
// `charge` is the call's share of AppCore::length_in_flight, given back when the call is gone.
Invocation make_invocation(const std::shared_ptr<AppCore>& core, std::string command, Json args, Caller caller,
                           WebKitScriptMessageReply* reply, JSCContext* context, std::size_t charge = 0);

// File reads of page operations (services.cpp): opened without blocking, regular files (folders
// for the listing) only, and refused when the opened file itself lies outside the scope.
Result<std::vector<std::uint8_t>> read_file_in_scope(const std::filesystem::path& path, const FileScopeCheck& scope);
Result<std::string> read_text_file_in_scope(const std::filesystem::path& path, const FileScopeCheck& scope);
Result<std::vector<std::string>> read_text_file_lines_in_scope(const std::filesystem::path& path,
                                                               const FileScopeCheck& scope);
Result<std::vector<DirEntry>> read_dir_in_scope(const std::filesystem::path& path, const FileScopeCheck& scope);

}  // namespace quillmar::platform::webview
