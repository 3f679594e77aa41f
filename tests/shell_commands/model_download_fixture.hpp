#pragma once
// What the model-download tests share: the repository stand-in (LocalServer, whose routes a test
// sets), a fresh home for the models folder, the app state and a sink that keeps every event.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/recording_sink.hpp"
#include "common/test_env.hpp"
#include "local_server.hpp"
#include "shell/app_state.hpp"

namespace quillmar::test {

class ModelDownloadTest : public ::testing::Test {
 protected:
  LocalServer server;
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv repo{"QUILLMAR_MODEL_REPOSITORY_URL", server.base_url()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>(WhisperRunner());
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  static size_t count(const std::vector<RecordingSink::Event>& events, const std::string& name) {
    size_t n = 0;
    for (const auto& e : events) n += e.first == name ? 1 : 0;
    return n;
  }
};

}  // namespace quillmar::test
