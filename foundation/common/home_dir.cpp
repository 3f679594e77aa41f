/*
 * Finds the home directory from $HOME first, then from the user database entry for the real user
 * id, and rejects an empty value at each step. absolute_home_dir also requires a leading '/' at
 * each step, so a relative $HOME falls through to the database. data_dir and temp_dir read the
 * environment on every call.
 */
#include "common/home_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillmar {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> home_from_user_database() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the limit is indeterminate; 16384 bytes is the starting size then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer is too small. It doubles up to 1 MiB (16384 doubles six times to
    // 1048576); an ERANGE after that reaches the rc check below and gives no home.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::optional<std::string> home_from_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::string(home);
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = home_from_environment()) return fs::path(*home);
  if (auto home = home_from_user_database()) return fs::path(*home);
  return std::nullopt;
}

std::optional<fs::path> absolute_home_dir() {
  // front() is safe because home_from_environment never returns an empty string.
  if (auto home = home_from_environment(); home && home->front() == '/') return fs::path(*home);
  if (auto home = home_from_user_database(); home && home->front() == '/') return fs::path(*home);
  return std::nullopt;
}

// Without any home the folder is relative to the working directory.
fs::path data_dir() { return home_dir().value_or(fs::path(".")) / ".quillmar"; }

fs::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp");
}

}  // namespace quillmar
