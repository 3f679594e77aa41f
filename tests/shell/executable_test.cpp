// The executable as a user starts it: window "main" comes up; a refused shortcut stops start-up.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/test_env.hpp"
#include "common/wait.hpp"
#include "platform/process/process.hpp"

// Declared here so that posix_spawn passes the test's current environment to the child, including
// the QUILLMAR_LOG value IsolatedHome sets.
extern char** environ;

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;

const std::string kExecutable = std::string(QUILLMAR_BINARY_DIR) + "/quillmar-desktop";

// Counts windows by the lines xdotool prints, one line per visible window whose name matches the
// anchored pattern exactly. A failed xdotool run also gives zero, so "no window" and "xdotool
// failed" look the same to callers.
std::size_t visible_quillmar_windows() {
  auto r = platform::process::run("xdotool", {"search", "--onlyvisible", "--name", "^Quillmar$"});
  if (!r.ok()) return 0;
  std::size_t n = 0;
  for (char c : r.output->stdout_text) n += c == '\n';
  return n;
}

// Sets up a private home with log level info for one test. Members are destroyed in reverse order,
// so log_ is restored before home_ goes away.
class IsolatedHome {
 public:
  IsolatedHome() : log_("QUILLMAR_LOG", "info") {}

 private:
  PrivateHome home_;
  ScopedEnv log_;
};

TEST(ShellExecutable, StartsWithWindowMainAndItsWebData) {
  IsolatedHome home;
  // Precondition: no matching window is left from another run, or the count below could be met by
  // the wrong process.
  ASSERT_EQ(visible_quillmar_windows(), 0u);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(kExecutable.c_str()), nullptr};
  // Spawned rather than run, because the test needs the pid to poll the program while it runs and
  // to terminate it afterwards.
  ASSERT_EQ(posix_spawn(&pid, kExecutable.c_str(), nullptr, nullptr, argv, environ), 0);
  std::size_t windows = 0;
  int status = -1;
  EXPECT_TRUE(test::wait_until(
      "a window of the program",
      [&] {
        // The wait also ends when the child exits; status then keeps the reaped status. It is
        // reset to -1 on each poll where the child still runs, so after the wait status != -1 only
        // when the program ended early.
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        status = -1;
        return (windows = visible_quillmar_windows()) > 0;
      },
      120s));
  if (status != -1) FAIL() << "the program ended early, status " << status;
  // Exactly one window: two matches would mean the program opened a duplicate.
  EXPECT_EQ(windows, 1u);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  // Checked only after SIGTERM and reaping. The web data directory must exist under the isolated
  // XDG_DATA_HOME.
  EXPECT_TRUE(
      std::filesystem::exists(std::string(std::getenv("XDG_DATA_HOME")) + "/com.brisko.quillmar-desktop/webview_data"));
}

TEST(ShellExecutable, RefusedShortcutEndsStartUpWithoutAWindow) {
  IsolatedHome home;
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X server";
  Window root = DefaultRootWindow(display);
  KeyCode r = XKeysymToKeycode(display, XK_r);
  // X matches modifiers exactly, so the grab is repeated with Caps Lock (LockMask), Num Lock
  // (Mod2Mask) and both. This keeps Super+Shift+R taken whatever the lock state, so the program's
  // own registration of that shortcut is refused.
  for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
    XGrabKey(display, r, Mod4Mask | ShiftMask | extra, root, True, GrabModeAsync, GrabModeAsync);
  }
  XSync(display, False);

  // timeout bounds the run in case start-up never ends. The display is closed only afterwards, so
  // the grab is held for the whole run.
  auto ran = platform::process::run("timeout", {"60", kExecutable});
  XCloseDisplay(display);
  ASSERT_TRUE(ran.ok());
  // A refused shortcut must give exit code 101 and the set-up failure text on stderr, and must
  // show no window.
  EXPECT_EQ(ran.output->exit_code, 101) << ran.output->stderr_text;
  EXPECT_NE(ran.output->stderr_text.find("set-up failed"), std::string::npos) << ran.output->stderr_text;
  EXPECT_EQ(visible_quillmar_windows(), 0u);
}

// A second start while the first runs says so, instead of blaming another program for the shortcut.
TEST(ShellExecutable, SecondStartSaysQuillmarIsAlreadyRunning) {
  IsolatedHome home;
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(kExecutable.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&pid, kExecutable.c_str(), nullptr, nullptr, argv, environ), 0);
  std::size_t windows = 0;
  // Polls up to 300 times at 100 ms, about 30 s, and stops early once a window shows. If the first
  // start exits before that, the test fails.
  for (int i = 0; i < 300 && windows == 0; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the first start ended early, status " << status;
    std::this_thread::sleep_for(100ms);
    windows = visible_quillmar_windows();
  }
  ASSERT_EQ(windows, 1u) << "the first start shows window \"main\"";

  auto second = platform::process::run("timeout", {"60", kExecutable});
  ASSERT_TRUE(second.ok());
  // Exit code 1 with the already-running message, and no set-up failure text, tells this case
  // apart from the refused-shortcut case, which exits with 101.
  EXPECT_EQ(second.output->exit_code, 1) << second.output->stderr_text;
  EXPECT_NE(second.output->stderr_text.find("Quillmar läuft bereits."), std::string::npos)
      << second.output->stderr_text;
  EXPECT_EQ(second.output->stderr_text.find("set-up failed"), std::string::npos) << second.output->stderr_text;
  // The second start opened no window of its own and left the first one open.
  EXPECT_EQ(visible_quillmar_windows(), 1u);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Once the first has gone, a start gets its window again.
  ASSERT_EQ(posix_spawn(&pid, kExecutable.c_str(), nullptr, nullptr, argv, environ), 0);
  // Same polling as above. A window here shows that the single-instance hold is given up when the
  // first process ends.
  windows = 0;
  for (int i = 0; i < 300 && windows == 0; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the start after the first ended early, status " << status;
    std::this_thread::sleep_for(100ms);
    windows = visible_quillmar_windows();
  }
  EXPECT_EQ(windows, 1u);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace quillmar::test
