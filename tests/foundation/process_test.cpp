#include <gtest/gtest.h>

#include <cerrno>

#include "platform/process/process.hpp"

namespace quillmar::platform::process {
namespace {

TEST(Process, CollectsOutputAndStatus) {
  auto r = run("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output->stdout_text, "out");
  EXPECT_EQ(r.output->stderr_text, "err");
  EXPECT_EQ(r.output->exit_code, 3);
  EXPECT_FALSE(r.output->success());
}

TEST(Process, ArgumentsReachNoShell) {
  auto r = run("printf", {"%s", "$(echo no); `x`"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output->stdout_text, "$(echo no); `x`");
}

TEST(Process, MissingProgramIsAnError) {
  auto r = run("quillmar-no-such-program", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.error_number, ENOENT);
  auto d = spawn_detached("quillmar-no-such-program", {});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->error_number, ENOENT);
}

TEST(Process, SignalLeavesNoExitCode) {
  auto r = run("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.output->exit_code.has_value());
}

}  // namespace
}  // namespace quillmar::platform::process
