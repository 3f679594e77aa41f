// Windows with one web view each: page loading, the recorded caller, navigation policy and
// the document-start page scripts.
#include <cairo.h>

#include "platform/webview/internal.hpp"
#include "url/url.hpp"

namespace quillmar::platform::webview {
namespace {

// Shared by every signal handler of one window. The core is weak, so handlers keep nothing alive
// and return early once the application core is gone; the view is strong, so handlers can still
// read it after the registry drops it. It is freed only through the destroy connection's notify.
struct SignalData {
  std::weak_ptr<AppCore> core;
  std::shared_ptr<View> view;
};

// Installs the page scripts for the next document with a fresh token.
void install_page_scripts(AppCore& core, View& view) {
  // Both values only become the view's current token and event key at the next commit, when
  // on_load_changed copies them over. The old scripts are removed first so the web process sees
  // exactly one set for the coming document.
  view.pending_token = random_token();
  view.pending_event_key = random_token();
  webkit_user_content_manager_remove_all_scripts(view.ucm);
  std::vector<std::string> scripts{core_page_script(view.pending_token, view.pending_event_key)};
  if (core.cfg.dialogs) scripts.push_back(dialog_page_script());
  if (core.cfg.files) scripts.push_back(files_page_script());
  if (core.cfg.shortcuts) scripts.push_back(shortcut_page_script());
  if (core.cfg.opener) scripts.push_back(shell_page_script());
  if (core.cfg.credential_service) scripts.push_back(credentials_page_script());
  // Scripts are injected at document start into the top frame; an allow list of nullptr lets the
  // script run on every address.
  auto add = [&view](const std::string& source, const gchar* const* allow_list) {
    // Top frame only: frames of other origins must never learn the token.
    const std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(view.ucm, script.get());
  };
  for (const auto& source : scripts) add(source, nullptr);
  // The settings are for packaged documents only. At load start the view may still report the
  // previous (packaged) address, so the web process matches the document's own address instead.
  const std::string packaged = std::string(kLocalOrigin) + "/*";
  // WebKit expects a nullptr-terminated array of URL patterns; "packaged" must stay alive while
  // add runs, which it does in this scope.
  const gchar* const packaged_only[] = {packaged.c_str(), nullptr};
  if (core.cfg.local_page_settings) add(page_settings_script(*core.cfg.local_page_settings), packaged_only);
  if (core.cfg.media_prompt) add(media_page_script(), packaged_only);
}

// At commit this records the caller that page calls are judged by; only Started and Finished reach
// the page-load hook, and other stages are ignored.
void on_load_changed(WebKitWebView* wv, WebKitLoadEvent event, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  auto core = sd->core.lock();
  if (!core) return;
  View& view = *sd->view;
  const char* uri_c = webkit_web_view_get_uri(wv);
  const std::string uri = uri_c ? uri_c : "";
  switch (event) {
    case WEBKIT_LOAD_COMMITTED:
      view.committed = true;
      view.committed_url = uri;
      view.kind = is_local_url(uri) ? PageKind::Local : PageKind::Remote;
      view.origin = origin_of(uri);
      view.token = view.pending_token;
      view.event_key = view.pending_event_key;
      // Event subscriptions of the old document do not carry over, and the one-time permission
      // that let the framework load a packaged page is spent.
      view.listening.clear();
      view.framework_local_load.clear();
      // The web process has put this document's scripts in place by now; the next document's go
      // out at once, ahead of any navigation's go-ahead on the same channel. Swapped at load start
      // instead, a document committing before the swap reached the web process kept the old token.
      install_page_scripts(*core, view);
      logger()->info("window {}: page committed: {}", view.label, redact_url(uri));
      break;
    default: break;
  }
  // The hook gets a Window handle by label, built fresh for each notification.
  if ((event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED) && view.hook) {
    Window w(core, view.label);
    PageLoadEvent ev{uri, event == WEBKIT_LOAD_STARTED ? PageLoadStage::Started : PageLoadStage::Finished};
    view.hook(w, ev);
  }
}

// Declared ahead because on_decide_policy posts a call to it.
void load_unstored(View& view, const std::string& url);

// Returns TRUE when this handler has decided (always by ignoring), FALSE to leave the decision to
// WebKit. Response and other decision types pass straight through.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  View& view = *sd->view;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* target_c = webkit_uri_request_get_uri(request);
  const std::string target = target_c ? target_c : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages cannot open windows of their own; the application builds windows.
    logger()->warn("window {}: new window refused: {}", view.label, redact_url(target));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Only for windows whose first address had a query or fragment. Before the first commit, every
  // navigation target, redirects included, is remembered. After that, a back/forward or reload to
  // a remembered address is cancelled and issued again through load_unstored on the event loop, so
  // it carries the no-store headers once more; the destroyed check skips windows closed meanwhile.
  if (!view.unstored_load.empty()) {
    const WebKitNavigationType how = webkit_navigation_action_get_navigation_type(action);
    if (!view.committed) {
      view.unstored_addresses.insert(target);
    } else if ((how == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || how == WEBKIT_NAVIGATION_TYPE_RELOAD) &&
               view.unstored_addresses.count(target) != 0) {
      webkit_policy_decision_ignore(decision);
      if (auto core = sd->core.lock()) {
        core->post_main([view = sd->view, target] {
          if (!view->destroyed) load_unstored(*view, target);
        });
      }
      return TRUE;
    }
  }
  // A packaged address is allowed only for the framework's own load (the exact URL build() stored)
  // or for a navigation that a committed packaged page starts directly and not through a redirect.
  // A remote page can therefore never navigate or redirect into packaged pages.
  if (is_local_url(target)) {
    const bool framework_load = view.framework_local_load == target;
    const bool from_local = view.committed && view.kind == PageKind::Local &&
                            !webkit_navigation_action_is_redirect(action);
    if (!framework_load && !from_local) {
      logger()->warn("window {}: navigation to a packaged page refused from {}", view.label,
                     redact_url(view.committed_url));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Loads `url` in the view as the window's first address with a query or a fragment goes: with
// "no-store", so the network cache keeps neither the answer nor the address, whatever the server's
// answer allows. It is also made conditional, on an entity tag no server has issued (the server
// answers in full): WebKit's cache records each page's subresources, with their requests and so
// with the page's address as their referrer, under the page's address for its next visit, and
// leaves conditional loads out of that record.
void load_unstored(View& view, const std::string& url) {
  // The headers pointer is checked because the request may have none; the entity tag is a random
  // token in quotes, so it matches nothing a server has issued.
  const GObjectPtr<WebKitURIRequest> request(webkit_uri_request_new(url.c_str()));
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request.get())) {
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_replace(headers, "If-None-Match", ("\"" + random_token() + "\"").c_str());
  }
  webkit_web_view_load_request(view.web_view, request.get());
}

void load(View& view, const std::string& url) {
  if (url.empty() || url != view.unstored_load) {
    webkit_web_view_load_uri(view.web_view, url.c_str());
    return;
  }
  load_unstored(view, url);
}

// Returning FALSE lets WebKit fail the load as usual; this happens with no extra CA configured,
// with a certificate the CA does not cover, or with a URL without a host. A verify result of 0
// means no flags were raised against the extra CA.
gboolean on_tls_error(WebKitWebView* wv, char* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                      gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  auto core = sd->core.lock();
  if (!core || !core->extra_ca) return FALSE;
  // Accept only a certificate that the extra CA file holds or has signed.
  const bool trusted = g_tls_certificate_is_same(certificate, core->extra_ca.get()) ||
                       g_tls_certificate_verify(certificate, nullptr, core->extra_ca.get()) == 0;
  // host_of strips IPv6 brackets, matching how WebKit names the host it allows the certificate
  // for.
  const auto host = host_of(failing_uri);
  if (!trusted || !host) return FALSE;
  logger()->info("trusting the extra CA's certificate for {}", *host);
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(wv), certificate, host->c_str());
  // Reloads through load() so an unstored first address keeps its no-store headers on the retry.
  load(*sd->view, failing_uri);
  return TRUE;
}

// Once the window is destroyed or the core is gone, the message is left unhandled; otherwise the
// core owns answering through the reply.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  auto core = sd->core.lock();
  if (!core || sd->view->destroyed) return FALSE;
  core->handle_message(*sd->view, value, reply);
  return TRUE;
}

// The decision is delegated; FALSE leaves the request to WebKit's default handling.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  auto core = sd->core.lock();
  if (!core || sd->view->destroyed) return FALSE;
  return on_permission_request(*core, *sd->view, request);
}

// Marks the view destroyed first, so tasks already queued by label or by view pointer skip it. The
// registry entry is erased only if it still points at this very view. The closed hook runs only
// while the main loop is running and other windows remain; closing the last window quits the loop
// instead and does not call the hook.
void on_destroy(GtkWidget*, gpointer data) {
  auto* sd = static_cast<SignalData*>(data);
  sd->view->destroyed = true;
  // The signal data goes with the window; nothing of the view may call into it afterwards.
  g_signal_handlers_disconnect_by_data(sd->view->web_view, sd);
  g_signal_handlers_disconnect_by_data(sd->view->ucm, sd);
  auto core = sd->core.lock();
  if (!core) return;
  bool last = false;
  {
    std::lock_guard lock(core->views_mu);
    auto it = core->views.find(sd->view->label);
    if (it != core->views.end() && it->second == sd->view) core->views.erase(it);
    last = core->views.empty();
  }
  logger()->info("window {} destroyed", sd->view->label);
  const bool loop_runs = core->loop && g_main_loop_is_running(core->loop.get());
  if (loop_runs && !last && sd->view->closed_hook) {
    AppHandle app(core);
    sd->view->closed_hook(app);
  }
  if (last && loop_runs) g_main_loop_quit(core->loop.get());
}

}  // namespace

// ---- WindowBuilder ---------------------------------------------------------------------------

WindowBuilder::WindowBuilder(const AppHandle& app, std::string label, PageUrl url)
    : core_(app.core()), label_(std::move(label)), url_(std::move(url)) {}

// The builder setters only record values; nothing touches GTK until build().
WindowBuilder& WindowBuilder::title(std::string title) {
  title_ = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(int width, int height) {
  size_ = {width, height};
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(int width, int height) {
  min_size_ = {width, height};
  return *this;
}
WindowBuilder& WindowBuilder::center() {
  center_ = true;
  return *this;
}
WindowBuilder& WindowBuilder::data_directory(std::filesystem::path dir) {
  data_dir_ = std::move(dir);
  return *this;
}
WindowBuilder& WindowBuilder::on_page_load(PageLoadHook hook) {
  hook_ = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::on_closed(std::function<void(AppHandle&)> hook) {
  closed_hook_ = std::move(hook);
  return *this;
}

// Copies the builder so the event-loop task owns a snapshot of its settings, then waits for the
// result. It fails on an empty label, on a label already in use, or on an external URL the parser
// rejects; packaged URLs are not parsed here.
Result<Window> WindowBuilder::build() {
  auto core = core_;
  WindowBuilder spec = *this;
  return core->call_main<Window>([core, spec]() -> Result<Window> {
    if (spec.label_.empty()) return err("a window needs a label");
    if (core->find_view(spec.label_)) return err("a window with label `" + spec.label_ + "` already exists");
    const std::string url = spec.url_.to_string();
    if (!spec.url_.local && !url::Url::parse(url)) return err("invalid window URL");

    auto view = std::make_shared<View>();
    view->label = spec.label_;
    view->hook = spec.hook_;
    view->closed_hook = spec.closed_hook_;
    view->ucm = webkit_user_content_manager_new();
    WebKitWebContext* ctx = core->context_for(spec.data_dir_);
    view->web_view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", view->ucm, nullptr));
    g_object_unref(view->ucm);  // the web view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(view->web_view);
    // A document restored from the back/forward cache would carry a stale bridge token.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Together with the new-window refusal in on_decide_policy, scripts cannot spawn windows.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Pages may write the clipboard without a click (the overlay copies a transcript once the shell
    // has answered), but reading it stays behind WebKit's own paste request.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // The feature list is searched by identifier; if the list is unavailable, DOMPasteAllowed
    // keeps WebKit's default.
    if (const std::unique_ptr<WebKitFeatureList, Releaser<webkit_feature_list_unref>> features{
            webkit_settings_get_all_features()}) {
      for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "DOMPasteAllowed") == 0)
          webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
    }
    // Microphone requests only where someone answers them: packaged pages with a prompt.
    if (spec.url_.local && core->cfg.media_prompt) webkit_settings_set_enable_media_stream(settings, TRUE);

    view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(view->window), spec.title_.c_str());
    if (spec.size_) gtk_window_set_default_size(GTK_WINDOW(view->window), spec.size_->first, spec.size_->second);
    // The minimum size is applied as a geometry hint on the window, not as a size request on the
    // web view.
    if (spec.min_size_) {
      GdkGeometry geom{};
      geom.min_width = spec.min_size_->first;
      geom.min_height = spec.min_size_->second;
      gtk_window_set_geometry_hints(GTK_WINDOW(view->window), nullptr, &geom, GDK_HINT_MIN_SIZE);
    }
    if (spec.center_) gtk_window_set_position(GTK_WINDOW(view->window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web_view));

    // Every handler below shares sd, but only the destroy connection gets free_sd, so it is
    // deleted once; on_destroy disconnects the other handlers by data before that can happen.
    auto* sd = new SignalData{core, view};
    auto free_sd = [](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); };
    g_signal_connect_data(view->web_view, "load-changed", G_CALLBACK(on_load_changed), sd, nullptr, GConnectFlags(0));
    g_signal_connect_data(view->web_view, "decide-policy", G_CALLBACK(on_decide_policy), sd, nullptr, GConnectFlags(0));
    g_signal_connect_data(view->web_view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), sd, nullptr,
                          GConnectFlags(0));
    g_signal_connect_data(view->web_view, "permission-request", G_CALLBACK(on_permission), sd, nullptr,
                          GConnectFlags(0));
    // The detailed signal name must match the handler name registered below, or page messages
    // never reach on_script_message.
    g_signal_connect_data(view->ucm,
                          std::string("script-message-with-reply-received::").append(kMessageHandler).c_str(),
                          G_CALLBACK(on_script_message), sd, nullptr, GConnectFlags(0));
    // The window's destroy handler owns the shared signal data.
    g_signal_connect_data(view->window, "destroy", G_CALLBACK(on_destroy), sd, free_sd, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(view->ucm, kMessageHandler, nullptr);

    {
      std::lock_guard lock(core->views_mu);
      // Registered before the load starts, so lookups by label already find the view while its
      // first signals arrive.
      core->views[view->label] = view;
    }
    // The first document's scripts must be in place before load(); its token becomes current at
    // the commit.
    install_page_scripts(*core, *view);
    // Lets on_decide_policy pass exactly this first packaged load; the commit clears it.
    if (spec.url_.local) view->framework_local_load = url;
    // Only external first addresses with a query or fragment are loaded unstored, both now and on
    // later back/forward or reload.
    if (!spec.url_.local && has_query_or_fragment(url)) view->unstored_load = url;
    gtk_widget_show_all(view->window);
    load(*view, url);
    logger()->info("window {} opened on {}", view->label, redact_url(url));
    // The handle refers to the window by label only, so later calls fail once the window is
    // closed.
    return Window(core, view->label);
  });
}

// ---- Window ----------------------------------------------------------------------------------

Window::Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

const std::string& Window::label() const { return label_; }

// Returns the last committed address; an unknown window and a failed call both give an empty
// string.
std::string Window::url() const {
  auto core = core_;
  auto label = label_;
  auto r = core->call_main<std::string>([core, label]() -> Result<std::string> {
    auto v = core->find_view(label);
    if (!v) return std::string();
    return v->committed_url;
  });
  return r ? r.value() : std::string();
}

namespace {
// Runs f on the event-loop thread and waits; a window that is unknown or already destroyed yields
// an error instead of running f.
Status with_view(const std::shared_ptr<AppCore>& core, const std::string& label, std::function<void(View&)> f) {
  return core->call_main_status([core, label, f = std::move(f)]() -> Status {
    auto v = core->find_view(label);
    if (!v || v->destroyed) return err("Window '" + label + "' not found");
    f(*v);
    return {};
  });
}
}  // namespace

Status Window::hide() const {
  return with_view(core_, label_, [](View& v) { gtk_widget_hide(v.window); });
}

Status Window::show() const {
  return with_view(core_, label_, [](View& v) { gtk_widget_show_all(v.window); });
}

// Destroying the widget triggers on_destroy, which removes the view from the registry.
Status Window::close() const {
  return with_view(core_, label_, [](View& v) { gtk_widget_destroy(v.window); });
}

// Fire-and-forget: runs inline on the event-loop thread, otherwise it is posted there. A missing
// window is ignored silently, and the script's result and errors are not reported.
void Window::eval(std::string script) const {
  auto core = core_;
  auto label = label_;
  auto task = [core, label, script = std::move(script)] {
    auto v = core->find_view(label);
    if (!v || v->destroyed) return;
    webkit_web_view_evaluate_javascript(v->web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  };
  if (core->on_main_thread())
    task();
  else
    core->post_main(std::move(task));
}

namespace {
// Cairo hands the PNG over in chunks; each one is appended in order.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

using SnapshotDone = std::function<void(Result<std::vector<std::uint8_t>>)>;
}  // namespace

// done is always called on the event-loop thread: directly with an error when the window is
// missing, otherwise from the snapshot completion. It is boxed on the heap for the C callback, and
// the unique_ptr there frees it on every path. Only the visible region is captured, encoded as
// PNG.
void Window::snapshot(SnapshotDone done) const {
  auto core = core_;
  auto label = label_;
  auto task = [core, label, done = std::move(done)]() mutable {
    auto v = core->find_view(label);
    if (!v || v->destroyed) {
      done(err("Window '" + label + "' not found"));
      return;
    }
    auto* boxed = new SnapshotDone(std::move(done));
    webkit_web_view_get_snapshot(
        v->web_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<SnapshotDone> cb(static_cast<SnapshotDone*>(data));
          g_autoptr(GError) e = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &e);
          if (!surface) {
            (*cb)(err(message_or(e, "snapshot failed")));
            return;
          }
          std::vector<std::uint8_t> png;
          cairo_status_t st = cairo_surface_write_to_png_stream(surface, append_png, &png);
          cairo_surface_destroy(surface);
          if (st != CAIRO_STATUS_SUCCESS) {
            (*cb)(err(cairo_status_to_string(st)));
            return;
          }
          (*cb)(std::move(png));
        },
        boxed);
  };
  if (core->on_main_thread())
    task();
  else
    core->post_main(std::move(task));
}

}  // namespace quillmar::platform::webview
