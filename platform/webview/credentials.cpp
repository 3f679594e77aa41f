// The credential store service over libsecret (the Secret Service on the session bus).
// Secrets never go to a log and never to any other store.
#include <memory>

#include <libsecret/secret.h>

#include "platform/webview/glib_ptr.hpp"
#include "platform/webview/internal.hpp"

namespace quillmar::platform::webview {
namespace {

// The schema matches items by two string attributes, the service and the key; the nullptr entry
// ends the attribute list and the remaining fields are left zeroed.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.brisko.quillmar.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// `e` may be null when a store call fails without filling in an error, which then reads "unknown
// error".
std::string store_error(const GError* e) {
  return std::string("the system's credential store is not available: ") + message_or(e, "unknown error");
}

// Wipes the secret's memory before it frees it.
using SecretText = std::unique_ptr<gchar, Releaser<secret_password_free>>;

}  // namespace

Credentials::Credentials(std::string service) : service_(std::move(service)) {}

// A key is 1 to 64 ASCII letters, digits, '.', '-' or '_': "api.token-2" passes, while "a b" or
// any non-ASCII byte fails.
bool Credentials::valid_key(const std::string& key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key)
    if (!g_ascii_isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// The error is checked before the secret, so a failed lookup is kept apart from a missing item; a
// missing item is an empty optional, not an error.
Result<std::optional<std::string>> Credentials::get(const std::string& key) const {
  if (!valid_key(key)) return err("invalid credential key");
  g_autoptr(GError) e = nullptr;
  const SecretText secret(
      secret_password_lookup_sync(schema(), nullptr, &e, "service", service_.c_str(), "key", key.c_str(), nullptr));
  if (e) return err(store_error(e));
  if (!secret) return std::optional<std::string>();
  return std::optional<std::string>(secret.get());
}

// The label is the item's display name in the store, e.g. service "mail" and key "imap" give
// "mail: imap".
Status Credentials::set(const std::string& key, const std::string& secret) const {
  if (!valid_key(key)) return err("invalid credential key");
  // The store takes a C string: it would keep only the text before a NUL and report success.
  if (secret.find('\0') != std::string::npos)
    return err("Der Wert enthält ein Nullzeichen und wurde nicht gespeichert.");
  g_autoptr(GError) e = nullptr;
  const std::string label = service_ + ": " + key;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &e, "service", service_.c_str(), "key", key.c_str(), nullptr);
  // Success needs both a true result and no error; `e` may still be null here, which store_error
  // allows for.
  if (!ok || e) return err(store_error(e));
  // Only the key is logged, never the secret.
  logger()->info("credential {} stored", key);
  return {};
}

Status Credentials::remove(const std::string& key) const {
  if (!valid_key(key)) return err("invalid credential key");
  g_autoptr(GError) e = nullptr;
  // The call's boolean result is not read, so clearing a key that has no item still succeeds; only
  // a reported error fails.
  secret_password_clear_sync(schema(), nullptr, &e, "service", service_.c_str(), "key", key.c_str(), nullptr);
  if (e) return err(store_error(e));
  logger()->info("credential {} removed", key);
  return {};
}

// All argument checks run on the calling thread, so a malformed call is rejected before any work
// is queued.
void run_credential_operation(AppCore& core, const std::string& op, const Json& args, const Invocation& call) {
  if (!core.cfg.credential_service) return call.reject("the credential service is not registered");
  if (!args.is_object() || !args.contains("key") || !args["key"].is_string())
    return call.reject(invalid_args_error(op, "key", "expected a string"));
  const std::string key = args["key"].get<std::string>();
  if (!Credentials::valid_key(key)) return call.reject(invalid_args_error(op, "key", "not a valid credential key"));
  std::string value;
  if (op == ops::kCredentialsSet) {
    if (!args.contains("value") || !args["value"].is_string())
      return call.reject(invalid_args_error(op, "value", "expected a string"));
    value = args["value"].get<std::string>();
  } else if (op != ops::kCredentialsGet && op != ops::kCredentialsDelete) {
    return call.reject("unknown operation " + op);
  }
  // The store is built per call from the registered service name and copied into the task.
  Credentials store(*core.cfg.credential_service);
  // D-Bus round trips (and a possible unlock prompt) must not hold up the event loop.
  core.pool->post([store, op, key, value = std::move(value), call] {
    // A missing secret resolves to null rather than rejecting, so the page can tell "not stored"
    // from a store failure.
    if (op == ops::kCredentialsGet) {
      auto got = store.get(key);
      if (!got) return call.reject(got.error());
      return got.value() ? call.resolve(*got.value()) : call.resolve(nullptr);
    }
    Status s = op == ops::kCredentialsSet ? store.set(key, value) : store.remove(key);
    if (!s) return call.reject(s.error());
    call.resolve(nullptr);
  });
}

}  // namespace quillmar::platform::webview
