/*
 * Builds the per-user folders from the absolute home directory and four XDG variables, each joined
 * with the identifier. xdg_dir takes a variable only when its value starts with '/', so an unset,
 * empty or relative one falls back to its default under the normalised home.
 */
#include "common/app_folders.hpp"

#include <cstdlib>

#include "common/home_dir.hpp"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

// XDG base directories must be absolute; anything else is ignored.
fs::path xdg_dir(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value == '/') return fs::path(value);
  return fallback;
}

}  // namespace

Result<AppFolders> app_folders(std::string_view identifier) {
  const auto home = absolute_home_dir();
  if (!home) return err("home directory not found");
  AppFolders f;
  f.home = home->lexically_normal();
  f.config = xdg_dir("XDG_CONFIG_HOME", f.home / ".config") / identifier;
  f.data = xdg_dir("XDG_DATA_HOME", f.home / ".local" / "share") / identifier;
  // Both fields name one folder.
  f.local_data = f.data;
  f.cache = xdg_dir("XDG_CACHE_HOME", f.home / ".cache") / identifier;
  // Logs sit one level below the state folder, in "logs".
  f.log = xdg_dir("XDG_STATE_HOME", f.home / ".local" / "state") / identifier / "logs";
  return f;
}

}  // namespace quillmar
