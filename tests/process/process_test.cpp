/*
 * Exercises the process layer's run, spawn_detached and open_with_default_app against real
 * programs on the host. run should return the captured stdout and stderr with an optional exit
 * code, and a failed start should carry an errno. The last test puts a shell script named xdg-open
 * first on PATH that appends its arguments to a log file. It then checks that refused targets
 * never start the script and that an accepted target reaches it as its only argument.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/test_env.hpp"
#include "platform/process/process.hpp"

namespace quillmar::platform::process {
namespace {

TEST(Process, CollectsOutputAndStatus) {
  // exit 3 makes success() false while ok() stays true, since ok() only reports whether the
  // program could be started at all.
  auto r = run("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output->stdout_text, "out");
  EXPECT_EQ(r.output->stderr_text, "err");
  EXPECT_EQ(r.output->exit_code, 3);
  EXPECT_FALSE(r.output->success());
}

TEST(Process, ArgumentsReachNoShell) {
  // Through a shell, the $(...) and backticks would expand; printf with %s must print the argument
  // byte for byte.
  auto r = run("printf", {"%s", "$(echo no); `x`"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output->stdout_text, "$(echo no); `x`");
}

TEST(Process, MissingProgramIsAnError) {
  // A missing program makes run fail with ENOENT; spawn_detached returns its error as a filled
  // optional.
  auto r = run("quillmar-no-such-program", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.error_number, ENOENT);
  auto d = spawn_detached("quillmar-no-such-program", {});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->error_number, ENOENT);
}

TEST(Process, SignalLeavesNoExitCode) {
  // The shell sends itself SIGTERM, so it has no normal exit and the exit code stays empty.
  auto r = run("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.output->exit_code.has_value());
}

TEST(Process, TheDefaultAppGetsOneTargetAndNeverAnOption) {
  test::TempDir bin;
  const std::filesystem::path log = bin.path() / "opened";
  {
    std::ofstream script(bin.path() / "xdg-open");
    // Each call appends every argument followed by '|' and then a newline, so one call with target
    // T leaves "T|\n" in the log.
    script << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << log.string() << "'\necho >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // ScopedEnv puts PATH back afterwards; an unset PATH is treated as empty.
  test::ScopedEnv env("PATH", bin.path().string() + ":" + (path != nullptr ? path : ""));

  // An empty target, anything starting with a dash and a lone dash must be refused with EINVAL.
  for (const char* refused : {"", "-h", "--help=x", "-"}) {
    auto e = open_with_default_app(refused);
    ASSERT_TRUE(e.has_value()) << refused;
    EXPECT_EQ(e->error_number, EINVAL) << refused;
  }
  // A URL with a space and "-x" inside it is accepted, because the refusal cases above all begin
  // with a dash or are empty.
  EXPECT_FALSE(open_with_default_app("https://example.com/a b?-x").has_value());

  auto read_log = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The stand-in runs detached: wait (bounded) until it has written its line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The launch is detached and returns before the script writes, so this polls every 20 ms for up
  // to 60 seconds.
  while (read_log().find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(read_log().find('\n'), std::string::npos) << "timed out waiting for the xdg-open stand-in to run";
  // One run, with the target as its only argument: the refused ones started nothing.
  EXPECT_EQ(read_log(), "https://example.com/a b?-x|\n");
}

}  // namespace
}  // namespace quillmar::platform::process
