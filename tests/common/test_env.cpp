/*
 * Gives each test process one temporary root, made lazily and removed at exit, and hands out
 * per-test directories beneath it. The root's name carries the creating pid, which lets a later
 * process sweep away roots whose owner no longer exists. The other helpers swap process-wide state
 * for an object's lifetime: environment variables (ScopedEnv, grouped by PrivateHome) and file
 * descriptor 2 (StderrCapture).
 */
#include "common/test_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace quillmar::test {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRootPrefix = "quillmar-test-p";

pid_t root_owner = 0;
// A heap copy that is never freed, so it is still valid when the exit handler runs after
// function-local statics such as root have been destroyed.
fs::path* root_path = nullptr;

void remove_root_at_exit() {
  // A forked death-test child inherits this handler; only the creating process cleans up.
  if (root_path == nullptr || ::getpid() != root_owner) return;
  std::error_code ec;
  fs::remove_all(*root_path, ec);
}

void remove_roots_of_dead_processes(const fs::path& tmp) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmp, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kRootPrefix)) continue;
    // strtol stops at the '-' after the pid, so "quillmar-test-p1234-ab12cd" yields 1234.
    const long pid = std::strtol(name.c_str() + kRootPrefix.size(), nullptr, 10);
    // Only ESRCH removes a root: a live process, or one that exists but cannot be signalled
    // (EPERM), keeps it, and pids of zero or below, which kill would take as process groups, are
    // skipped.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

const fs::path& process_temp_root() {
  static const fs::path root = [] {
    const fs::path tmp = fs::temp_directory_path();
    remove_roots_of_dead_processes(tmp);
    std::string pattern = (tmp / (std::string(kRootPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_owner = ::getpid();
    root_path = new fs::path(pattern);
    std::atexit(remove_root_at_exit);
    return fs::path(pattern);
  }();
  return root;
}

TempDir::TempDir() {
  std::string pattern = (process_temp_root() / "XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool harness_running() {
  const char* v = std::getenv("QUILLMAR_HARNESS");
  return v != nullptr && std::string(v) == "1";
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The value is copied because setenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) {
    had_old_ = true;
    old_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_old_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// Relies on dir_ being declared before the ScopedEnv members, so the directory exists when their
// values are built.
PrivateHome::PrivateHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
      cache_("XDG_CACHE_HOME", (dir_.path() / "cache").string()),
      state_("XDG_STATE_HOME", (dir_.path() / "state").string()) {}

StderrCapture::StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
  // Flushing first sends text already buffered to the old destination; after dup2, descriptor 2 is
  // the file and the opened descriptor is no longer needed.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  const int fd = ::open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() { finish(); }

std::string StderrCapture::finish() {
  if (saved_ < 0) return {};
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  // Marks the capture finished, so the destructor's second call returns empty without touching
  // descriptors.
  saved_ = -1;
  std::ifstream in(file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quillmar::test
