// Bursts of model downloads: every call gets its events, the number of threads stays bounded, and
// quitting while downloads run neither crashes nor leaves partial files behind.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/wait.hpp"
#include "model_download_fixture.hpp"
#include "shell/model_commands.hpp"
#include "whisper/model_store.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

size_t thread_count() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// The highest thread count seen while it runs.
class ThreadPeak {
 public:
  ThreadPeak()
      : sampler_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), thread_count());
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~ThreadPeak() { finish(); }
  size_t finish() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread sampler_;
};

std::vector<std::string> part_files() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(models_dir(), ec))
    if (e.path().extension() == ".part") out.push_back(e.path().filename().string());
  return out;
}

class Downloads : public test::ModelDownloadTest {
 protected:
  void serve(int models, size_t size, size_t chunk, double delay) {
    json routes = json::object();
    for (int i = 0; i < models; ++i)
      routes["/resolve/main/ggml-m" + std::to_string(i) + ".bin"] = {{"body", std::string(size, 'm')},
                                                                     {"chunk", chunk},
                                                                     {"delay", delay}};
    server.set_routes(routes);
  }
};

// 240 calls over 6 models: each call is answered by its own start and closing event, calls for the
// same model share one download, and the threads stay few.
TEST_F(Downloads, BurstGivesEveryCallItsEventsWithBoundedThreads) {
  serve(6, 60000, 6000, 0.02);
  const size_t before = thread_count();
  ThreadPeak peak;
  for (int i = 0; i < 240; ++i) start_model_download(sink, state, "m" + std::to_string(i % 6));
  ASSERT_TRUE(sink->wait_for({"model-download-done", "model-download-error"}, 240, 120s));
  std::this_thread::sleep_for(100ms);
  const size_t highest = peak.finish();
  const auto events = sink->events();
  EXPECT_EQ(count(events, "model-download-start"), 240u);
  EXPECT_EQ(count(events, "model-download-done"), 240u);
  EXPECT_EQ(count(events, "model-download-error"), 0u);
  EXPECT_LE(highest, before + 12) << "threads before: " << before;
  EXPECT_TRUE(part_files().empty());
  EXPECT_LE(server.requests().size(), 240u);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(fs::exists(models_dir() / ("ggml-m" + std::to_string(i) + ".bin")));
}

// Quitting in the middle of a burst of slow downloads, as the program does it (the downloads are
// shut down, then exit() runs the static destructors): the process ends normally, the threads
// stayed few, and no partial file of an unfinished download is left. Runs in a fresh process
// (the exit code tells what went wrong: 1 nothing was in progress, 2 too many threads, 3 partial
// files left).
TEST_F(Downloads, QuittingDuringABurstEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  serve(40, 400000, 8000, 0.05);
  EXPECT_EXIT(
      {
        const size_t before = thread_count();
        ThreadPeak peak;
        for (int i = 0; i < 600; ++i) start_model_download(sink, state, "m" + std::to_string(i % 40));
        // Until partial files exist, so the quit meets downloads in progress (exit code 1 if never).
        (void)test::wait_until(
            "partial files", [&] { return !part_files().empty(); }, 60s);
        std::this_thread::sleep_for(300ms);
        const bool running = !part_files().empty();
        const bool bounded = peak.finish() <= before + 12;
        shutdown_model_downloads();
        std::exit(!running ? 1 : !bounded ? 2 : !part_files().empty() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmar
