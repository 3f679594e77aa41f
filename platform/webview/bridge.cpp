// The page bridge: receiving calls (token and caller checks, routing) and delivering events.
#include "platform/webview/internal.hpp"

namespace quillmar::platform::webview {

void AppCore::handle_message(View& view, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto self = shared_from_this();
  JSCContext* ctx = jsc_value_get_context(message);
  auto refuse_raw = [&](const std::string& text) {
    Json env{{"ok", false}, {"error", text}};
    JSCValue* v = jsc_value_new_string(ctx, env.dump().c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };

  Json msg;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    msg = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  if (!msg.is_object() || !msg.contains("token") || !msg["token"].is_string() || !msg.contains("name") ||
      !msg["name"].is_string() || !msg.contains("kind") || !msg["kind"].is_string()) {
    logger()->warn("window {}: malformed bridge message refused", view.label);
    refuse_raw("malformed bridge message");
    return;
  }
  // Only the committed top-level document knows the token; frames of other origins do not.
  const std::string token = msg["token"].get<std::string>();
  if (!view.committed || token.empty() || token != view.token) {
    logger()->warn("window {}: bridge call without a valid token refused (page {})", view.label,
                   redact_url(view.committed_url));
    refuse_raw("the calling frame is not allowed to use the host bridge");
    return;
  }

  Caller caller{view.label, view.committed_url, view.kind, view.origin};
  const std::string name = msg["name"].get<std::string>();
  const std::string kind = msg["kind"].get<std::string>();
  Json args = msg.contains("args") ? msg["args"] : Json(nullptr);
  Invocation call = make_invocation(self, name, std::move(args), caller, reply, ctx);

  if (kind == "op") {
    run_operation(view, caller, name, call.args(), call);
    return;
  }
  if (kind != "cmd") {
    call.reject("malformed bridge message");
    return;
  }
  bool taken = false;
  if (cfg.command_handler) {
    AppHandle handle(self);
    taken = cfg.command_handler(handle, call);
  }
  if (!taken) call.reject(command_not_found_error(name));
}

void AppCore::dispatch_event(const std::string& event, const Json& payload, const std::string& only_window) {
  const std::string payload_json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::vector<std::shared_ptr<View>> targets;
  {
    std::lock_guard lock(views_mu);
    for (auto& [label, v] : views)
      if (only_window.empty() || label == only_window) targets.push_back(v);
  }
  for (auto& v : targets) {
    // Only documents that were allowed to listen to this event receive it.
    auto it = v->listening.find(event);
    if (v->destroyed || it == v->listening.end() || it->second <= 0) continue;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payloadJson", g_variant_new_string(payload_json.c_str()));
    static const char* body =
        "const h = window.__HOST__; if (h && h.__dispatch) h.__dispatch(event, JSON.parse(payloadJson));";
    webkit_web_view_call_async_javascript_function(v->web_view, body, -1, g_variant_builder_end(&b), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace quillmar::platform::webview
