/*
 * Takes a per-user single-instance lock. The lock folder is created or vetted as a private
 * directory of the effective user, and the lock file is opened without following links and then
 * checked. A non-blocking exclusive flock decides the outcome. The lock lasts as long as the
 * returned object holds the descriptor, and a lock held elsewhere yields nullopt, not an error.
 */
#include "shell/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace quillmar {
namespace {

std::string system_error(const std::string& what) { return what + ": " + system_error_text(errno); }

// The folder must be a real directory of ours that nobody else may enter: anyone who could put a
// file or a link there could take the lock from us or make us open something of theirs.
Status check_private_dir(const std::filesystem::path& dir) {
  // EEXIST is accepted because the folder may remain from an earlier run; lstat below then vets it
  // without following a link put in its place.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(system_error("cannot create " + dir.string()));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return err(system_error("cannot read " + dir.string()));
  if (!S_ISDIR(info.st_mode)) return err(dir.string() + " is not a directory");
  if (info.st_uid != ::geteuid()) return err(dir.string() + " belongs to another user");
  // Any group or other permission bit rejects the folder: mode 0750 fails, 0700 passes.
  if ((info.st_mode & 077) != 0) return err(dir.string() + " is open to other users");
  return {};
}

}  // namespace

std::filesystem::path InstanceLock::default_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "quillmar-desktop";
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("quillmar-desktop-" + std::to_string(::geteuid()));
}

Result<std::optional<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& dir) {
  if (auto fit = check_private_dir(dir); !fit) return Error{fit.error()};
  const std::filesystem::path file = dir / "instance.lock";
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return err(system_error("cannot open " + file.string()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return err(system_error("cannot read " + file.string()));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return err(file.string() + " is not our own file");
  // LOCK_NB makes a held lock return EWOULDBLOCK at once instead of waiting; EINTR retries.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return err(system_error("cannot lock " + file.string()));
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

}  // namespace quillmar
