#pragma once
// One page call of an application command, and the hooks that admit and handle such calls.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/types.hpp"

namespace quillmar::platform::webview {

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

// A command's arguments declared as a table and checked in one go, with the same texts as
// required_string and optional_string.
enum class ArgKind {
  RequiredString,  // present and a JSON string
  OptionalString,  // a string, null or absent
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The arguments of one call after they were checked against the command's ArgSpecs.
class CommandArgs {
 public:
  // A RequiredString argument of the command.
  const std::string& string(std::string_view key) const;
  // An OptionalString argument of the command: nothing for null and absent.
  const std::optional<std::string>& optional_string(std::string_view key) const;

 private:
  friend Result<CommandArgs> read_command_args(const Invocation& call, std::span<const ArgSpec> specs);
  std::vector<std::pair<std::string, std::optional<std::string>>> values_;
};

// Checks the call's arguments against the specs in order; the first fault gives the framework's
// invalid-args text naming the key and the command.
Result<CommandArgs> read_command_args(const Invocation& call, std::span<const ArgSpec> specs);

class AppHandle;

// The application's handler of page calls: true = taken (it answers the Invocation now or
// later); false = not taken, the framework rejects with command_not_found_error.
// Called on the event-loop thread.
using CommandHandler = std::function<bool(AppHandle& app, const Invocation& call)>;

// Decides whether the caller may call application commands at all, before the call's arguments
// are read: a refused call is rejected with command_not_found_error and never reaches the
// handler. Without it every call goes to the handler. Called on the event-loop thread.
using CommandAdmission = std::function<bool(const Caller& caller)>;

}  // namespace quillmar::platform::webview
