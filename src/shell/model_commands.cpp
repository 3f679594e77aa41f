#include "shell/model_commands.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "shell/app_state.hpp"
#include "shell/events.hpp"
#include "shell/guarded.hpp"
#include "whisper/model_store.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

// Downloads run on a few threads of their own. Calls for a model whose download is already
// waiting or running join it: each call still gets its own start and closing event, and the
// progress of the one download reaches the pages through the sink of the call that began it.
class Downloads {
 public:
  static Downloads& get() {
    static Downloads downloads;
    return downloads;
  }
  ~Downloads() { shutdown(); }

  void request(std::shared_ptr<EventSink> events, std::shared_ptr<AppState> state, std::string model) {
    {
      std::lock_guard hold(mutex_);
      if (stopping_) return;  // the program is ending: nothing starts any more
    }
    // Before the call is queued, so it comes ahead of any progress of the download it joins.
    events->emit(events::kModelDownloadStart, model);
    // A name that can never be downloaded is answered at once and takes no waiting place.
    if (auto valid = check_model_name(model); !valid) {
      events->emit(events::kModelDownloadError, valid.error());
      return;
    }
    bool refused = false;
    {
      std::lock_guard hold(mutex_);
      if (stopping_) return;
      auto job = jobs_.find(model);
      if (job != jobs_.end()) {
        job->second.push_back({events, std::move(state)});
      } else if (queue_.size() >= kMaxWaitingModels) {
        refused = true;
      } else {
        jobs_[model].push_back({events, std::move(state)});
        queue_.push_back(model);
        if (threads_.size() < kThreads) threads_.emplace_back([this] { work(); });
        wake_.notify_one();
      }
    }
    if (refused)
      events->emit(events::kModelDownloadError, "Download-Fehler: zu viele Modelle warten auf ihren Download");
  }

  // Aborts the transfers in progress (within a fraction of a second, a silent server included;
  // their partial files go), drops the waiting downloads and joins every download thread, so none
  // outlives the queue.
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard hold(mutex_);
      if (stopping_) return;
      stopping_ = true;
      cancel_ = true;
      queue_.clear();
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  struct Caller {
    std::shared_ptr<EventSink> events;
    std::shared_ptr<AppState> state;
  };
  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kMaxWaitingModels = 64;

  void work() {
    std::unique_lock hold(mutex_);
    for (;;) {
      wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      const std::string model = queue_.front();
      queue_.pop_front();
      const std::shared_ptr<EventSink> first = jobs_[model].front().events;
      hold.unlock();
      auto path = download_model(model, *first, &cancel_);
      hold.lock();
      std::vector<Caller> callers = std::move(jobs_[model]);
      jobs_.erase(model);
      const bool ending = stopping_;
      hold.unlock();
      if (!ending) finish(model, path, callers);
      hold.lock();
    }
  }

  static void finish(const std::string& model, const Result<std::filesystem::path>& path,
                     const std::vector<Caller>& callers) {
    if (!path) {
      for (const auto& c : callers) c.events->emit(events::kModelDownloadError, path.error());
      return;
    }
    // One runner update per state, with "done" for each of its callers while it is still locked.
    std::vector<const AppState*> done;
    for (const auto& c : callers) {
      if (std::find(done.begin(), done.end(), c.state.get()) != done.end()) continue;
      done.push_back(c.state.get());
      try {
        auto runner = c.state->whisper_runner.lock();
        runner->set_model_path(path.value());
        // Still locked: a status asked on "done" already sees the new model.
        for (const auto& other : callers)
          if (other.state == c.state) other.events->emit(events::kModelDownloadDone, nullptr);
      } catch (const BrokenLock&) {
        // The model file is complete; the runner stays as it was and no closing event follows.
        log::get(log::kShell)->error("Modell-Download {}: Sperre des Whisper-Runners unbrauchbar", model);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::map<std::string, std::vector<Caller>> jobs_;  // waiting or running, by model name
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};
};

}  // namespace

void AppEventSink::emit(std::string_view event, const json& payload) { (void)app_.emit(std::string(event), payload); }

void start_model_download(std::shared_ptr<EventSink> events, std::shared_ptr<AppState> state, std::string model) {
  Downloads::get().request(std::move(events), std::move(state), std::move(model));
}

void shutdown_model_downloads() { Downloads::get().shutdown(); }

json model_status(AppState& state) {
  auto runner = state.whisper_runner.lock();
  const auto& path = runner->model_path();
  std::error_code ec;
  json status = json::object();
  status["model"] = runner->model_name();
  status["path"] = path ? utf8::sanitize_bytewise(path->native()) : std::string();
  status["ready"] = path && std::filesystem::exists(*path, ec);
  return status;
}

Result<json> download_whisper_model(const CommandContext& ctx) {
  start_model_download(std::make_shared<AppEventSink>(ctx.app), ctx.state, ctx.args.string("model"));
  return json(nullptr);
}

Result<json> whisper_model_status(const CommandContext& ctx) { return model_status(*ctx.state); }

}  // namespace quillmar
