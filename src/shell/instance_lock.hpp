#pragma once
// One running program per user: a second start finds the lock taken and says so, instead of
// failing at the shortcut that the first one holds.
#include <filesystem>
#include <optional>
#include <utility>

#include "common/file_io.hpp"
#include "common/result.hpp"

namespace quillmar {

class InstanceLock {
 public:
  // Takes the lock file "instance.lock" in `dir`, a private folder (0700, ours, no link) that is
  // made when missing. nullopt: another process holds it. An error: the folder or the file is
  // unfit (someone else's, a link, not ours), with the reason.
  static Result<std::optional<InstanceLock>> acquire(const std::filesystem::path& dir);

  // The folder for the lock: $XDG_RUNTIME_DIR/quillmar-desktop, or, without an absolute
  // $XDG_RUNTIME_DIR, quillmar-desktop-<uid> in the system's temporary folder.
  static std::filesystem::path default_dir();

 private:
  explicit InstanceLock(Fd file) : file_(std::move(file)) {}
  Fd file_;  // the lock is held while it stays open
};

// What a second start says.
inline constexpr const char* kAlreadyRunning = "Quillmar läuft bereits.";

}  // namespace quillmar
