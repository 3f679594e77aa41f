#include "shell/model_commands.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "model_download_fixture.hpp"
#include "whisper/model_store.hpp"

namespace quillmar {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kClosing = {"model-download-done", "model-download-error"};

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
  server.set_routes(
      {{"/resolve/main/ggml-tiny.bin", {{"body", std::string(40000, 't')}, {"chunk", 4000}, {"delay", 0.05}}},
       {"/resolve/main/ggml-base.bin", {{"body", "b"}}}});
  start_model_download(sink, state, "tiny");
  start_model_download(sink, state, "base");
  ASSERT_TRUE(sink->wait_for(kClosing, 2, 60s));
  std::this_thread::sleep_for(50ms);
  const auto events = sink->events();
  EXPECT_EQ(count(events, "model-download-start"), 2u);
  EXPECT_EQ(count(events, "model-download-done"), 2u);
  EXPECT_EQ(status()["model"], "tiny");
}

}  // namespace
}  // namespace quillmar
