// Media capture requests of pages: a packaged page's request asks the user in a dialog of ours;
// every other page's request is refused without asking.
#include "platform/webview/internal.hpp"

namespace quillmar::platform::webview {
namespace {

// WebKit does not say which frame a request comes from: a request is asked only while the packaged
// document has one of its own unanswered (js/media_permission.js counts them).
constexpr const char* kMediaOpenCheck = "window.__QUILLMAR_MEDIA_OPEN__ > 0";

// Logs the refusal with the window label and the redacted committed address, then denies the
// request at once; every refusal that does not go through the dialog ends here.
void deny(const View& view, WebKitPermissionRequest* request) {
  logger()->warn("window {}: media capture refused for {}", view.label, redact_url(view.committed_url));
  webkit_permission_request_deny(request);
}

// Only the allow button's GTK_RESPONSE_ACCEPT grants the request; the deny button, closing the
// dialog or any other response denies it.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<WebKitPermissionRequest*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    logger()->info("media capture allowed by the user");
    webkit_permission_request_allow(request);
  } else {
    logger()->info("media capture refused by the user");
    webkit_permission_request_deny(request);
  }
  // Releases the reference ask_user took when connecting this handler, so the request lives
  // exactly until the user answers.
  g_object_unref(request);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Expects core.cfg.media_prompt to be set, which on_permission_request checks before anything is
// asked. The modal dialog is placed over the view's own window.
void ask_user(AppCore& core, View& view, WebKitPermissionRequest* request) {
  const MediaPermissionPrompt& prompt = *core.cfg.media_prompt;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(view.window),
                                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", prompt.text.c_str());
  if (!prompt.detail.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", prompt.detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), prompt.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), prompt.deny_label.c_str(), GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), prompt.allow_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_role(GTK_WINDOW(dialog), "quillmar-media-permission");
  // The handler's data is an extra reference to the request, so it stays valid while the dialog is
  // open even after WebKit's own reference goes away.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), g_object_ref(request));
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT));
  gtk_window_present(GTK_WINDOW(dialog));
  logger()->info("window {}: asking the user for media capture", view.label);
}

// Carries the request across the asynchronous script check. The weak core lets the application go
// away in between, the shared view keeps the View object readable, and the saved address detects a
// navigation that happened meanwhile.
struct PendingRequest {
  std::weak_ptr<AppCore> core;
  std::shared_ptr<View> view;
  std::string committed_url;
  GObjectPtr<WebKitPermissionRequest> request;
};

}  // namespace

// Returns TRUE once this code has taken the request (answered now or from the callback) and FALSE
// to leave any other kind of permission request to WebKit.
gboolean on_permission_request(AppCore& core, View& view, WebKitPermissionRequest* request) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // WebKit's default: refused
  if (!view.committed || view.kind != PageKind::Local || !core.cfg.media_prompt) {
    deny(view, request);
    return TRUE;
  }
  // The request is acted on only if this exact View is still registered under its label, because
  // the callback holds it through the shared pointer found here.
  auto view_ptr = core.find_view(view.label);
  if (!view_ptr || view_ptr.get() != &view) {
    deny(view, request);
    return TRUE;
  }
  // Heap-allocated and handed to the callback, which takes ownership with a unique_ptr and so
  // frees it on every path.
  auto* pending = new PendingRequest{core.weak_from_this(), view_ptr, view.committed_url,
                                     GObjectPtr<WebKitPermissionRequest>(
                                         WEBKIT_PERMISSION_REQUEST(g_object_ref(request)))};
  webkit_web_view_evaluate_javascript(
      view.web_view, kMediaOpenCheck, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingRequest> p(static_cast<PendingRequest*>(data));
        const GObjectPtr<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
        // Counts as the page's own request only when the script returned a boolean true; a failed
        // evaluation gives no value and leads to a denial.
        const bool own = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
        auto core = p->core.lock();
        View& v = *p->view;
        // Asked only for the same packaged document, and only while it is asking itself.
        if (core && own && !v.destroyed && v.kind == PageKind::Local && v.committed_url == p->committed_url)
          ask_user(*core, v, p->request.get());
        else
          deny(v, p->request.get());
      },
      pending);
  return TRUE;
}

}  // namespace quillmar::platform::webview
