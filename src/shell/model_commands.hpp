#pragma once
// The model commands: a background download of a Whisper model and the runner's model status.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/event_sink.hpp"
#include "common/result.hpp"
#include "platform/webview/webview.hpp"
#include "shell/commands.hpp"

namespace quillmar {

struct AppState;

// Sends events to the pages of every window; a failure to send is ignored.
class AppEventSink : public EventSink {
 public:
  explicit AppEventSink(webview::AppHandle app) : app_(std::move(app)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override;

 private:
  webview::AppHandle app_;
};

// Starts a background download: "model-download-start", the progress of download_model, then
// "model-download-done" (sent while the runner is still locked after taking the file) or
// "model-download-error". A name that is not plain is refused at once with "Ungültiger
// Modellname: …". A few downloads run at a time on threads of their own, the others wait;
// a call for a model that is already waiting or running joins that download and gets its own
// start and closing event. Throws std::system_error when no thread can be started.
void start_model_download(std::shared_ptr<EventSink> events, std::shared_ptr<AppState> state, std::string model);

// For the end of the program: aborts the downloads in progress within a fraction of a second,
// also against a server that has stalled (their partial files are removed), drops the waiting
// ones and joins the download threads. No closing events follow, and later calls start nothing.
void shutdown_model_downloads();

// The ModelStatus record of the runner in `state`. Throws BrokenLock when the runner's lock is broken.
nlohmann::json model_status(AppState& state);

// Argument `model`; null as soon as the download thread runs.
Result<nlohmann::json> download_whisper_model(const CommandContext& ctx);
Result<nlohmann::json> whisper_model_status(const CommandContext& ctx);

}  // namespace quillmar
