/*
 * Routes each page call: the caller must be admitted and the name found in a static table. The
 * command's declared arguments are then read and its body runs with the shared AppState. Sync
 * commands run inline, and a fault in one ends the process. Async and Serial commands are posted
 * as tasks to the worker pool or the serial thread, where a fault is logged and the call rejected.
 * Each result becomes a resolve or reject of the call.
 */
#include "shell/commands.hpp"

#include <exception>
#include <string>

#include "common/log.hpp"
#include "config/grants.hpp"
#include "shell/app_state.hpp"
#include "shell/blackhole_installer.hpp"
#include "shell/fault.hpp"
#include "shell/model_commands.hpp"
#include "shell/recording_commands.hpp"
#include "shell/stop_commands.hpp"
#include "shell/update_check.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

std::string fault_text(std::exception_ptr fault) {
  try {
    // Rethrowing is the only way to reach the exception held in an exception_ptr; non-standard
    // exceptions get fixed text.
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

void answer(const webview::Invocation& call, Result<json> result) {
  if (result.ok()) {
    call.resolve(std::move(result).value());
  } else {
    call.reject(result.error());
  }
}

// Reads the arguments and runs the body. Faults (a broken lock among them) escape to the caller.
Result<json> run_command(const CommandSpec& spec, webview::AppHandle& app, const webview::Invocation& call) {
  auto args = read_command_args(call, spec.args);
  if (!args) return Error{args.error()};
  // The state is fetched from the app for each call, and args refers to the local result, which
  // lives until the body has returned.
  CommandContext ctx{app, app.state<AppState>(), call, args.value()};
  return spec.body(ctx);
}

}  // namespace

// One line per command.
std::span<const CommandSpec> command_table() {
  // Built once on first call; find_command scans it linearly and returns a pointer into it that
  // stays valid for the life of the process.
  static const std::vector<CommandSpec> table = {
      {"get_recording_state", CommandRun::Sync, {}, get_recording_state},
      {"list_audio_inputs", CommandRun::Sync, {}, list_audio_inputs},
      {"check_system_audio", CommandRun::Sync, {}, check_system_audio},
      {"system_audio_method", CommandRun::Sync, {}, system_audio_method},
      {"open_url", CommandRun::Async, {{"url", ArgKind::RequiredString}}, open_url},
      {"navigate_to_app", CommandRun::Async, {{"url", ArgKind::RequiredString}}, navigate_to_app},
      {"start_recording", CommandRun::Async, {}, start_recording},
      {"stop_recording", CommandRun::Async, {}, stop_recording},
      {"pause_recording", CommandRun::Async, {}, pause_recording},
      {"resume_recording", CommandRun::Async, {}, resume_recording},
      {"retranscribe_recording", CommandRun::Serial, {{"wavPath", ArgKind::RequiredString}}, retranscribe_recording},
      {"download_whisper_model", CommandRun::Async, {{"model", ArgKind::RequiredString}}, download_whisper_model},
      {"whisper_model_status", CommandRun::Serial, {}, whisper_model_status},
      {"install_blackhole", CommandRun::Async, {}, install_blackhole},
      {"set_audio_input", CommandRun::Async, {{"deviceName", ArgKind::OptionalString}}, set_audio_input},
      {"set_system_audio_device",
       CommandRun::Async,
       {{"deviceName", ArgKind::OptionalString}},
       set_system_audio_device},
      {"check_for_update", CommandRun::Async, {}, check_for_update},
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

bool is_admitted(const webview::Caller& caller) {
  config::CallingPage page{caller.kind == webview::PageKind::Local, caller.url};
  return config::admit_command(page, caller.window);
}

bool dispatch_command(webview::AppHandle& app, const webview::Invocation& call) {
  // Admission is checked first, so an unadmitted caller never reaches argument reading or a body.
  if (!is_admitted(call.caller())) return false;
  const CommandSpec* spec = find_command(call.command());
  if (spec == nullptr) return false;

  if (spec->run == CommandRun::Sync) {
    try {
      answer(call, run_command(*spec, app, call));
    } catch (...) {
      // Inline on the event-loop thread a fault cannot be contained, so end_process writes the
      // report and exits.
      end_process("internal fault in command " + std::string(spec->name) + ": " + fault_text(std::current_exception()));
    }
    return true;
  }

  // The lambda copies app, call and the spec pointer because the task runs after dispatch_command
  // has returned.
  auto task = [app, call, spec]() mutable {
    try {
      answer(call, run_command(*spec, app, call));
    } catch (...) {
      // The task ends (a lock it held stays broken), but the page's call must not wait forever.
      const std::string text = "Interner Fehler in " + std::string(spec->name) + ": " +
                               fault_text(std::current_exception());
      log::get(log::kShell)->error("{}", text);
      // The answered check avoids rejecting a call that answer had already settled before the
      // fault.
      if (!call.answered()) call.reject(text);
    }
  };
  if (spec->run == CommandRun::Serial) {
    app.spawn_serial(std::move(task));
  } else {
    app.spawn(std::move(task));
  }
  return true;
}

}  // namespace quillmar
