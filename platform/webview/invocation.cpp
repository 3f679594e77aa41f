// One page call and its single answer, delivered on the event-loop thread.
#include "platform/webview/internal.hpp"

namespace quillmar::platform::webview {
namespace {

// Text that is not UTF-8 is replaced, never thrown on: an answer always reaches the page.
std::string answer_text(const Json& envelope) { return envelope.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// The page script reads this as a rejection, e.g. "bad" becomes {"ok":false,"error":"bad"}.
std::string error_answer(std::string message) {
  return answer_text(Json{{"ok", false}, {"error", std::move(message)}});
}

// Holds one call's data and the WebKit references needed to answer it. It is shared by every copy
// of the Invocation, so it is destroyed only after the last copy is gone.
struct Invocation::State {
  std::string command;
  Json args;
  Caller caller;
  std::weak_ptr<AppCore> core;
  WebKitScriptMessageReply* reply = nullptr;  // owned reference
  JSCContext* context = nullptr;              // owned reference
  std::atomic<bool> answered{false};
  std::size_t charge = 0;  // share of AppCore::length_in_flight

  // The call's share of the in-flight budget is returned first, whether or not the call was
  // answered.
  ~State() {
    if (charge)
      if (auto owner = core.lock()) owner->length_in_flight.fetch_sub(charge);
    // After an answer has been sent, both references are already null, so only the budget was left
    // to release.
    if (!reply && !context) return;
    auto* r = reply;
    auto* c = context;
    auto release = [r, c] {
      // An unanswered call: the page's promise is settled by WebKit when the reply goes.
      if (r) webkit_script_message_reply_unref(r);
      if (c) g_object_unref(c);
    };
    // WebKit objects are released on the event-loop thread; when the core is gone, they are
    // released on whatever thread runs this.
    auto owner = core.lock();
    if (owner && !owner->on_main_thread())
      owner->post_main(release);
    else
      release();
  }

  // Sends the framework's answer envelope; the page script turns it into resolve or reject.
  void answer(std::string text) {
    // exchange makes the first resolve or reject win, even across threads; every later one does
    // nothing.
    if (answered.exchange(true)) return;
    auto owner = core.lock();
    // With the core gone, nothing is sent, and the references stay in the state for the destructor
    // to release.
    if (!owner) return;
    auto* r = reply;
    auto* c = context;
    // The references move into `send`, which drops them after replying, so the destructor must not
    // release them again.
    reply = nullptr;
    context = nullptr;
    auto send = [r, c, text = std::move(text)] {
      const GObjectPtr<JSCValue> value(jsc_value_new_string(c, text.c_str()));
      webkit_script_message_reply_return_value(r, value.get());
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (owner->on_main_thread())
      send();
    else
      owner->post_main(std::move(send));
  }
};

Invocation::Invocation(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string& Invocation::command() const { return state_->command; }
const Json& Invocation::args() const { return state_->args; }
const Caller& Invocation::caller() const { return state_->caller; }

void Invocation::resolve(Json value) const {
  state_->answer(answer_text(Json{{"ok", true}, {"value", std::move(value)}}));
}

void Invocation::reject(std::string message) const { state_->answer(error_answer(std::move(message))); }

bool Invocation::answered() const { return state_->answered.load(); }

Result<std::string> Invocation::required_string(const std::string& key) const {
  const Json& a = state_->args;
  // Arguments that are not an object count as a missing key.
  if (!a.is_object() || !a.contains(key)) return err(invalid_args_error(state_->command, key, "the key is missing"));
  const Json& v = a.at(key);
  // The message names the JSON type that was found instead of a string.
  if (!v.is_string())
    return err(invalid_args_error(state_->command, key, std::string("expected a string, got ") + v.type_name()));
  return v.get<std::string>();
}

Result<std::optional<std::string>> Invocation::optional_string(const std::string& key) const {
  const Json& a = state_->args;
  // Unlike required_string, a missing key, a null value and arguments that are not an object all
  // give an empty optional.
  if (!a.is_object() || !a.contains(key) || a.at(key).is_null()) return std::optional<std::string>{};
  const Json& v = a.at(key);
  if (!v.is_string())
    return err(
        invalid_args_error(state_->command, key, std::string("expected a string or null, got ") + v.type_name()));
  return std::optional<std::string>(v.get<std::string>());
}

// The first entry with this key that holds a value wins; otherwise a shared empty string is
// returned.
const std::string& CommandArgs::string(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key && v) return *v;
  }
  static const std::string none;
  return none;
}

// The first entry with this key is returned even when it is empty; an unknown key gives a shared
// empty optional.
const std::optional<std::string>& CommandArgs::optional_string(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  static const std::optional<std::string> none;
  return none;
}

Result<CommandArgs> read_command_args(const Invocation& call, std::span<const ArgSpec> specs) {
  CommandArgs args;
  // Stops at the first spec that fails and returns its error; otherwise the values follow the
  // order of `specs`.
  for (const auto& spec : specs) {
    std::string key(spec.key);
    if (spec.kind == ArgKind::RequiredString) {
      auto value = call.required_string(key);
      if (!value) return Error{value.error()};
      args.values_.emplace_back(key, std::move(value).value());
    } else {
      auto value = call.optional_string(key);
      if (!value) return Error{value.error()};
      args.values_.emplace_back(key, std::move(value).value());
    }
  }
  return args;
}

Invocation make_invocation(const std::shared_ptr<AppCore>& core, std::string command, Json args, Caller caller,
                           WebKitScriptMessageReply* reply, JSCContext* context, std::size_t charge) {
  auto s = std::make_shared<Invocation::State>();
  s->charge = charge;
  s->command = std::move(command);
  s->args = std::move(args);
  s->caller = std::move(caller);
  s->core = core;
  // The state takes its own references to the reply and the context, which answer() or the
  // destructor gives back.
  s->reply = webkit_script_message_reply_ref(reply);
  s->context = JSC_CONTEXT(g_object_ref(context));
  return Invocation(std::move(s));
}

}  // namespace quillmar::platform::webview
