#include "shell/model_commands.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/wait.hpp"
#include "model_download_fixture.hpp"
#include "whisper/model_store.hpp"

namespace quillmar {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kClosing = {"model-download-done", "model-download-error"};

// A model of the repository whose server sends the first 1000 bytes and then nothing until `hold`
// exists.
json held_route(const fs::path& hold) {
  return {{"body", std::string(50000, 'h')}, {"chunk", 1000}, {"hold", hold.string()}};
}

class ModelCommands : public test::ModelDownloadTest {
 protected:
  webview::AppHandle app{nullptr};
  webview::Invocation call{nullptr};
  CommandArgs args;

  json status() {
    auto r = whisper_model_status(CommandContext{app, state, call, args});
    EXPECT_TRUE(r.ok());
    return r.value();
  }

  // Downloads and waits for the closing event.
  std::vector<test::RecordingSink::Event> download(const std::string& model) {
    start_model_download(sink, state, model);
    EXPECT_TRUE(sink->wait_for(kClosing, 1, 60s));
    std::this_thread::sleep_for(50ms);  // nothing may follow the closing event
    return sink->events();
  }
};

TEST_F(ModelCommands, DownloadReplacesTheRunnersModel) {
  EXPECT_EQ(status().dump(), R"({"model":"medium","path":"","ready":false})");
  const std::string body(200000, 'm');
  server.set_routes({{"/resolve/main/ggml-small.bin", {{"body", body}, {"chunk", 50000}}}});

  // The status asked on "done" must already show the new model: the runner is still locked then,
  // so a reader started at that moment gets through only after the event returned.
  std::vector<std::string> order;
  std::mutex order_mutex;
  std::thread reader;
  sink->on_emit = [&](std::string_view event) {
    if (event != "model-download-done") return;
    reader = std::thread([&] {
      auto seen = model_status(*state);
      std::lock_guard hold(order_mutex);
      order.push_back("status " + seen["model"].get<std::string>());
    });
    std::this_thread::sleep_for(200ms);
    std::lock_guard hold(order_mutex);
    order.push_back("done returned");
  };

  const auto events = download("small");
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard hold(order_mutex);
      if (order.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard hold(order_mutex);
    ASSERT_EQ(order.size(), 2u);
  }
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"done returned", "status small"}));

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (test::RecordingSink::Event{"model-download-start", "small"}));
  EXPECT_EQ(events.back(), (test::RecordingSink::Event{"model-download-done", nullptr}));
  EXPECT_EQ(count(events, "model-download-start"), 1u);
  EXPECT_EQ(count(events, "model-download-done"), 1u);
  EXPECT_EQ(count(events, "model-download-error"), 0u);
  EXPECT_EQ(events[events.size() - 2], (test::RecordingSink::Event{"model-download-progress", 100}));

  const fs::path file = models_dir() / "ggml-small.bin";
  EXPECT_EQ(status(), (json{{"model", "small"}, {"path", file.string()}, {"ready", true}}));
  EXPECT_EQ(test::read_file(file), body);

  fs::remove(file);
  EXPECT_EQ(status(), (json{{"model", "small"}, {"path", file.string()}, {"ready", false}}));
}

TEST_F(ModelCommands, UnannouncedLengthSendsNoProgress) {
  server.set_routes({{"/resolve/main/ggml-base.bin", {{"body", "weights"}, {"length", false}}}});
  const auto events = download("base");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "model-download-start");
  EXPECT_EQ(events[1].first, "model-download-done");
  EXPECT_EQ(status()["model"], "base");
}

TEST_F(ModelCommands, FailuresArriveAsOneErrorEventAndKeepTheModel) {
  struct Case {
    std::string model;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"large", "Download-Fehler: HTTP status client error (404 Not Found) for url (" + server.base_url() +
                    "/resolve/main/ggml-large.bin)"},
      {"../evil", "Ungültiger Modellname"},
      {"", "Ungültiger Modellname"},
  };
  const json before = status();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    sink = std::make_shared<test::RecordingSink>();
    const auto events = download(c.model);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (test::RecordingSink::Event{"model-download-start", c.model}));
    EXPECT_EQ(events[1].first, "model-download-error");
    EXPECT_EQ(events[1].second.get<std::string>().rfind(c.error_prefix, 0), 0u) << events[1].second;
    EXPECT_EQ(status(), before);
  }
}

TEST_F(ModelCommands, ParallelDownloadsEachCloseAndTheLaterSuccessWins) {
  // "tiny" is held after its first piece until "base" has finished: it ends last, however loaded
  // the machine.
  const fs::path go = server.dir() / "go";
  server.set_routes(
      {{"/resolve/main/ggml-tiny.bin", {{"body", std::string(40000, 't')}, {"chunk", 4000}, {"hold", go.string()}}},
       {"/resolve/main/ggml-base.bin", {{"body", "b"}}}});
  start_model_download(sink, state, "tiny");
  start_model_download(sink, state, "base");
  ASSERT_TRUE(sink->wait_for(kClosing, 1, 60s));
  test::write_file(go, "");
  ASSERT_TRUE(sink->wait_for(kClosing, 2, 60s));
  std::this_thread::sleep_for(50ms);
  const auto events = sink->events();
  EXPECT_EQ(count(events, "model-download-start"), 2u);
  EXPECT_EQ(count(events, "model-download-done"), 2u);
  EXPECT_EQ(status()["model"], "tiny");
}

// Names that can never be downloaded are answered at once, also while every download thread is busy
// with a stalled server, and they take none of the waiting places: the last place still goes to a
// real model afterwards.
TEST_F(ModelCommands, InvalidNamesAreRefusedOnArrivalWithoutTakingAWaitingPlace) {
  const fs::path go = server.dir() / "go";
  json routes = json::object();
  for (int i = 0; i < 4; ++i) routes["/resolve/main/ggml-busy" + std::to_string(i) + ".bin"] = held_route(go);
  for (int i = 0; i < 64; ++i) routes["/resolve/main/ggml-wait" + std::to_string(i) + ".bin"] = {{"body", "w"}};
  server.set_routes(routes);
  for (int i = 0; i < 4; ++i) start_model_download(sink, state, "busy" + std::to_string(i));
  ASSERT_TRUE(test::wait_until(
      "four requests at the server: the download threads busy", [&] { return server.requests().size() == 4; }, 60s));
  for (int i = 0; i < 63; ++i) start_model_download(sink, state, "wait" + std::to_string(i));

  const std::vector<std::string> invalid = {"../evil", "", "a/b", "x y", "ü"};
  for (int i = 0; i < 20; ++i) start_model_download(sink, state, invalid[i % invalid.size()]);
  start_model_download(sink, state, "wait63");
  ASSERT_TRUE(sink->wait_for({"model-download-error"}, 20, 30s));
  std::this_thread::sleep_for(100ms);  // a refusal of "wait63" would come right after them
  for (const auto& [event, payload] : sink->events()) {
    if (event != "model-download-error") continue;
    EXPECT_TRUE(payload.get<std::string>().starts_with("Ungültiger Modellname: ")) << payload;
  }
  EXPECT_EQ(count(sink->events(), "model-download-error"), 20u);

  test::write_file(go, "");
  ASSERT_TRUE(sink->wait_for(kClosing, 20 + 4 + 64, 120s));
  EXPECT_EQ(count(sink->events(), "model-download-done"), 68u);
}

// The program quits while a download waits on a server that has stopped sending: the transfer is
// aborted, the download thread joined and its partial file removed, and the process exits. The
// abort takes about a tenth of a second (logged below); the only bound here is the hang guard of
// the test run. Runs in a fresh process: exit code 1 the download never began, 3 a partial file
// was left behind.
TEST_F(ModelCommands, QuittingDuringAStalledDownloadExitsWithoutAPartialFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  server.set_routes({{"/resolve/main/ggml-stalled.bin", held_route(server.dir() / "never")}});
  EXPECT_EXIT(
      {
        start_model_download(sink, state, "stalled");
        const fs::path part = models_dir() / "ggml-stalled.bin.part";
        const auto first_piece_written = [&] {
          std::error_code ec;
          const auto size = fs::file_size(part, ec);
          return !ec && size >= 1000;
        };
        if (!test::wait_until("the first piece in the partial file", first_piece_written, 60s)) std::exit(1);
        const auto began = std::chrono::steady_clock::now();
        shutdown_model_downloads();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                began);
        std::fprintf(stderr, "downloads shut down in %lld ms\n", static_cast<long long>(took.count()));
        std::exit(fs::exists(part) ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmar
