// The page bridge: receiving calls (token and caller checks, routing) and delivering events.
#include <string_view>

#include "platform/webview/glib_ptr.hpp"
#include "platform/webview/internal.hpp"

namespace quillmar::platform::webview {
namespace {

// What a page may put into one call, and into all calls that wait for their answer (in UTF-16
// units of the message's text, as the page's strings count them).
constexpr double kMaxHeaderLength = 64 * 1024;
constexpr std::size_t kMaxArgsLength = 1024 * 1024;
constexpr std::size_t kMaxLengthInFlight = 16 * 1024 * 1024;
// Arrays and objects inside each other; the JSON values are copied and written recursively.
constexpr int kMaxArgsDepth = 128;

// The shape of a message, looked at inside WebKit's own context without copying its text:
// [header, arguments] from the page script, or a bare string (never valid, but told apart so a
// frame's forged call gets the refusal it has earned).
struct Shape {
  enum Kind { Bad, Text, Pair } kind = Bad;
  double head_length = 0;
  double args_length = 0;
};

Shape probe(JSCContext* ctx, JSCValue* message) {
  static const char* kProbe =
      "(function (m) {"
      "  if (typeof m === 'string') return [1, m.length, 0];"
      "  if (Array.isArray(m) && m.length === 2 && typeof m[0] === 'string' && typeof m[1] === 'string')"
      "    return [2, m[0].length, m[1].length];"
      "  return [0, 0, 0];"
      "})";
  Shape shape;
  const GObjectPtr<JSCValue> fn(jsc_context_evaluate(ctx, kProbe, -1));
  const GObjectPtr<JSCValue> result(fn && jsc_value_is_function(fn.get())
                                        ? jsc_value_function_call(fn.get(), JSC_TYPE_VALUE, message, G_TYPE_NONE)
                                        : nullptr);
  if (result && jsc_value_is_array(result.get())) {
    double v[3] = {0, 0, 0};
    for (guint i = 0; i < 3; ++i) {
      const GObjectPtr<JSCValue> item(jsc_value_object_get_property_at_index(result.get(), i));
      v[i] = item ? jsc_value_to_double(item.get()) : 0;
    }
    shape.kind = v[0] == 1 ? Shape::Text : v[0] == 2 ? Shape::Pair : Shape::Bad;
    shape.head_length = v[1];
    shape.args_length = v[2];
  }
  jsc_context_clear_exception(ctx);
  return shape;
}

std::string text_of(const GObjectPtr<JSCValue>& value) {
  const GCharPtr text(value ? jsc_value_to_string(value.get()) : nullptr);
  return text ? text.get() : "";
}

// Whether arrays and objects in the JSON text nest at most `limit` deep; one pass, no recursion.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A page-given name for the log, cut short.
std::string short_name(const std::string& name) { return name.size() > 80 ? name.substr(0, 80) + "…" : name; }

}  // namespace

void AppCore::handle_message(View& view, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto self = shared_from_this();
  JSCContext* ctx = jsc_value_get_context(message);
  auto refuse_raw = [&](const std::string& text) {
    const GObjectPtr<JSCValue> v(jsc_value_new_string(ctx, error_answer(text).c_str()));
    webkit_script_message_reply_return_value(reply, v.get());
  };

  // Everything up to the admission checks reads only the small header; the arguments are neither
  // copied nor parsed for a caller that may not call at all.
  const Shape shape = probe(ctx, message);
  if (shape.kind == Shape::Bad) {
    logger()->warn("window {}: malformed bridge message refused", view.label);
    refuse_raw("malformed bridge message");
    return;
  }
  if (shape.head_length > kMaxHeaderLength) {
    logger()->warn("window {}: oversized bridge message refused", view.label);
    refuse_raw("bridge message too large");
    return;
  }
  Json head;
  {
    const GObjectPtr<JSCValue> head_value(shape.kind == Shape::Pair ? jsc_value_object_get_property_at_index(message, 0)
                                                                    : JSC_VALUE(g_object_ref(message)));
    const std::string text = text_of(head_value);
    if (nesting_within(text, 4)) head = Json::parse(text, nullptr, false);
  }
  if (!head.is_object() || !head.contains("token") || !head["token"].is_string() || !head.contains("name") ||
      !head["name"].is_string() || !head.contains("kind") || !head["kind"].is_string()) {
    logger()->warn("window {}: malformed bridge message refused", view.label);
    refuse_raw("malformed bridge message");
    return;
  }
  // Only the committed top-level document knows the token; frames of other origins do not.
  const std::string token = head["token"].get<std::string>();
  if (!view.committed || token.empty() || token != view.token) {
    logger()->warn("window {}: bridge call without a valid token refused (page {})", view.label,
                   redact_url(view.committed_url));
    refuse_raw("the calling frame is not allowed to use the host bridge");
    return;
  }

  Caller caller{view.label, view.committed_url, view.kind, view.origin};
  const std::string name = head["name"].get<std::string>();
  const std::string kind = head["kind"].get<std::string>();
  if (kind != "op" && kind != "cmd") {
    refuse_raw("malformed bridge message");
    return;
  }
  if (kind == "cmd" && cfg.command_admission && !cfg.command_admission(caller)) {
    logger()->warn("window {}: command {} refused for {}", view.label, short_name(name), redact_url(caller.url));
    refuse_raw(command_not_found_error(name));
    return;
  }
  if (kind == "op" && (!cfg.grants || !cfg.grants(caller, name))) {
    logger()->warn("window {}: operation {} refused for {}", view.label, short_name(name), redact_url(caller.url));
    refuse_raw(operation_not_allowed_error(name));
    return;
  }
  if (shape.kind != Shape::Pair) {
    refuse_raw("malformed bridge message");
    return;
  }

  if (shape.args_length > static_cast<double>(kMaxArgsLength)) {
    logger()->warn("window {}: oversized arguments of {} refused", view.label, short_name(name));
    refuse_raw("bridge message too large");
    return;
  }
  // The call holds its share of the budget until it is answered and gone.
  const auto charge = static_cast<std::size_t>(shape.args_length) + 1;
  if (length_in_flight.fetch_add(charge) + charge > kMaxLengthInFlight) {
    length_in_flight.fetch_sub(charge);
    logger()->warn("window {}: call {} refused, too much waiting for an answer", view.label, short_name(name));
    refuse_raw("too many bridge messages waiting for an answer");
    return;
  }
  Json args;
  {
    const std::string text = text_of(GObjectPtr<JSCValue>(jsc_value_object_get_property_at_index(message, 1)));
    if (!nesting_within(text, kMaxArgsDepth)) {
      length_in_flight.fetch_sub(charge);
      logger()->warn("window {}: deeply nested arguments of {} refused", view.label, short_name(name));
      refuse_raw("bridge message nested too deeply");
      return;
    }
    args = Json::parse(text, nullptr, false);
  }
  if (args.is_discarded()) {
    length_in_flight.fetch_sub(charge);
    refuse_raw("malformed bridge message");
    return;
  }
  Invocation call = make_invocation(self, name, std::move(args), caller, reply, ctx, charge);

  if (kind == "op") {
    run_operation(view, caller, name, call.args(), call);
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
    // The call may run only after the page has moved on: the key names the document it is for.
    g_variant_builder_add(&b, "{sv}", "key", g_variant_new_string(v->event_key.c_str()));
    static const char* body =
        "const h = window.__HOST__; if (h && h.__dispatch) h.__dispatch(event, payloadJson, key);";
    // The call takes no reference of its own to the floating arguments.
    const GVariantPtr arguments(g_variant_ref_sink(g_variant_builder_end(&b)));
    webkit_web_view_call_async_javascript_function(v->web_view, body, -1, arguments.get(), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  }
}

}  // namespace quillmar::platform::webview
