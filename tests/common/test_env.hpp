#pragma once
// Small helpers shared by the tests: temporary directories and the harness's environment.
#include <filesystem>
#include <string>

namespace quillmar::test {

// The test process's own directory under the system's temporary directory
// ("quillmar-test-p{pid}-XXXXXX"), made on first use and removed when the process exits. Those of
// test processes that died without cleaning up (killed by a time-out, ended by _Exit) are removed
// here too.
const std::filesystem::path& process_temp_root();

// A fresh directory inside process_temp_root(), removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// True when the test harness started the services (QUILLMAR_HARNESS=1 from scripts/test).
bool harness_running();

// Sends the process's standard error stream into a file until finish() (or the end of the object),
// which puts the stream back and answers what was written meanwhile.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string finish();

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// Sets an environment variable for the life of the object and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

// A home of its own for the life of the object: HOME and the XDG base directories (data, config,
// cache, state) point into a fresh directory. Libraries that find their cache through the password
// database rather than HOME (Mesa's shader cache) read XDG_CACHE_HOME, so it is always set.
class PrivateHome {
 public:
  PrivateHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_, data_, config_, cache_, state_;
};

}  // namespace quillmar::test
