// The sanitizer runs see faults of ours that run inside GLib: each planted fault is reported under
// the harness's options and third-party suppressions, into the report file the harness reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_env.hpp"
#include "platform/process/process.hpp"

namespace quillmar::test {
namespace {

namespace fs = std::filesystem;

std::string reports_in(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSanitizer = "address";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* kSanitizer = "thread";
#else
constexpr const char* kSanitizer = "";
#endif

TEST(SanitizerReports, FaultsOfOursInsideGLibCallbacksAreReported) {
  const bool thread = std::string(kSanitizer) == "thread";
  if (std::string(kSanitizer).empty()) GTEST_SKIP() << "built without a sanitizer";
  const std::string mode = thread ? "race" : "leak";
  const std::vector<std::string> expected =
      thread ? std::vector<std::string>{"WARNING: ThreadSanitizer: data race", "plant_race_step<int, long",
                                        "plant_race_in_idle"}
             : std::vector<std::string>{"ERROR: LeakSanitizer: detected memory leaks", "plant_leak_in_idle",
                                        "plant_leak_in_signal", "g_variant_new_string"};
  if (!harness_running()) GTEST_SKIP() << "needs the harness's sanitizer options";
  TempDir reports;
  // The harness's options and suppressions, with the report in a file of this test's own.
  std::vector<std::optional<ScopedEnv>> options(4);
  int i = 0;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* set = std::getenv(name);
    options[i++].emplace(name, std::string(set ? set : "") + ":log_path=" + (reports.path() / "report").string());
  }
  auto ran = platform::process::run(QUILLMAR_PLANTED_FAULTS, {mode});
  ASSERT_TRUE(ran.ok()) << ran.error.message;
  const std::string report = reports_in(reports.path());
  for (const auto& text : expected) EXPECT_NE(report.find(text), std::string::npos) << text << " not in:\n" << report;
  if (!thread) {
    EXPECT_NE(ran.output->exit_code, std::optional<int>(0)) << "the leak check did not fail the run";
    return;
  }
  // The harness sorts the races after the run: this one is ours and must stay, though the name of the
  // function that races holds spaces.
  std::vector<std::string> args = {std::string(QUILLMAR_SOURCE_DIR) +
                                       "/scripts/harness/sanitizers/third_party_races.py",
                                   QUILLMAR_SOURCE_DIR};
  for (const auto& e : fs::directory_iterator(reports.path())) args.push_back(e.path().string());
  auto sorted = platform::process::run("python3", args);
  ASSERT_TRUE(sorted.ok()) << sorted.error.message;
  EXPECT_EQ(sorted.output->exit_code, std::optional<int>(1))
      << sorted.output->stdout_text << sorted.output->stderr_text;
  EXPECT_NE(sorted.output->stdout_text.find("plant_race_step<int, long"), std::string::npos)
      << sorted.output->stdout_text;
}

}  // namespace
}  // namespace quillmar::test
