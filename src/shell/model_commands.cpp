#include "shell/model_commands.hpp"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "shell/app_state.hpp"
#include "shell/events.hpp"
#include "shell/guarded.hpp"
#include "whisper/model_store.hpp"
#include "whisper/unicode_text.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  for (char32_t c : whisper_text::decode_utf8(bytes)) whisper_text::append_utf8(out, c);
  return out;
}

void run_download(const std::shared_ptr<EventSink>& events, const std::shared_ptr<AppState>& state,
                  const std::string& model) {
  events->emit(events::kModelDownloadStart, model);
  auto path = download_model(model, *events);
  if (!path) {
    events->emit(events::kModelDownloadError, path.error());
    return;
  }
  auto runner = state->whisper_runner.lock();
  runner->set_model_path(std::move(path).value());
  // Still locked: a status asked on "done" already sees the new model.
  events->emit(events::kModelDownloadDone, nullptr);
}

}  // namespace

void AppEventSink::emit(std::string_view event, const json& payload) {
  (void)app_.emit(std::string(event), payload);
}

void start_model_download(std::shared_ptr<EventSink> events, std::shared_ptr<AppState> state, std::string model) {
  std::thread([events = std::move(events), state = std::move(state), model = std::move(model)] {
    try {
      run_download(events, state, model);
    } catch (const BrokenLock&) {
      // The model file is complete; the runner stays as it was and no closing event follows.
      log::get(log::kShell)->error("Modell-Download: Sperre des Whisper-Runners unbrauchbar");
    }
  }).detach();
}

json model_status(AppState& state) {
  auto runner = state.whisper_runner.lock();
  const auto& path = runner->model_path();
  std::error_code ec;
  json status = json::object();
  status["model"] = runner->model_name();
  status["path"] = path ? to_utf8_lossy(path->native()) : std::string();
  status["ready"] = path && std::filesystem::exists(*path, ec);
  return status;
}

Result<json> download_whisper_model(const CommandContext& ctx) {
  start_model_download(std::make_shared<AppEventSink>(ctx.app), ctx.state, ctx.args.string("model"));
  return json(nullptr);
}

Result<json> whisper_model_status(const CommandContext& ctx) { return model_status(*ctx.state); }

}  // namespace quillmar
