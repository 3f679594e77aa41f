#pragma once
// The command interface: the table of the program's commands and the handler through which the
// framework delivers every page call.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/webview/webview.hpp"

namespace quillmar {

namespace webview = platform::webview;

struct AppState;

// Sync: inline on the event-loop thread. Async: a task on the worker pool. Serial: a task on the
// application's serial thread, for the commands that wait for a running transcription (the runner's
// lock), so that their waiting never takes a worker that the other commands need.
enum class CommandRun { Sync, Async, Serial };

// Each command declares its arguments as ArgSpecs; the framework checks them (invocation.hpp).
using webview::ArgKind;
using webview::ArgSpec;
using webview::CommandArgs;
using webview::read_command_args;

struct CommandContext {
  webview::AppHandle& app;
  std::shared_ptr<AppState> state;
  const webview::Invocation& call;
  const CommandArgs& args;
};

// A command's body: its result as JSON, or its error text for the page.
using CommandBody = Result<nlohmann::json> (*)(const CommandContext& ctx);

struct CommandSpec {
  std::string_view name;
  CommandRun run;
  std::vector<ArgSpec> args;
  CommandBody body;
};

// Every command the program answers, matched by exact name.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// The local page in window "main", or a page of the web application's origin in either window.
bool is_admitted(const webview::Caller& caller);

// The framework's handler of page calls: false (not taken) for a caller that is not admitted and
// for a name that is not in the table.
bool dispatch_command(webview::AppHandle& app, const webview::Invocation& call);

// Bodies of the synchronous commands.
Result<nlohmann::json> get_recording_state(const CommandContext& ctx);
Result<nlohmann::json> list_audio_inputs(const CommandContext& ctx);
Result<nlohmann::json> check_system_audio(const CommandContext& ctx);
Result<nlohmann::json> system_audio_method(const CommandContext& ctx);

// Bodies of the window and navigation commands.
Result<nlohmann::json> navigate_to_app(const CommandContext& ctx);
Result<nlohmann::json> open_url(const CommandContext& ctx);

}  // namespace quillmar
