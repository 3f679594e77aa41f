#pragma once
// The application's per-user folders and the folders in which file operations of pages may act.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quillmar::config {

// The application's folders under the XDG base directories (each an absolute path; an XDG
// variable that is unset, empty or relative falls back to its default under the home directory).
struct AppFolders {
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<identifier>
  std::filesystem::path data;        // $XDG_DATA_HOME/<identifier>
  std::filesystem::path local_data;  // the same folder as `data`
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path log;         // $XDG_STATE_HOME/<identifier>/logs
  std::filesystem::path home;
};

// Fails when the home directory cannot be determined ($HOME, else the password database).
Result<AppFolders> app_folders(std::string_view identifier);

// Allow entries: each folder and "<folder>/**", in the order config, data, local data, cache, log,
// home. "**" spans any depth but no name that begins with "." unless the entry writes the dot.
struct FileScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;  // none
};

FileScope build_file_scope(const AppFolders& folders);

// Makes `path` absolute (against `base` when relative; links followed, "." and ".." removed;
// parts that do not exist yet are taken as written) and tests it against the scope. Gives the
// resolved path, or an error naming `path`. A relative path without a base is outside.
Result<std::filesystem::path> check_file_scope(const FileScope& scope, const std::filesystem::path& path,
                                               const std::optional<std::filesystem::path>& base = std::nullopt);

}  // namespace quillmar::config
