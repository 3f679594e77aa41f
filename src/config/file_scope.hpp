#pragma once
// The folders in which file operations of pages may act (built from the per-user folders,
// common/app_folders.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_folders.hpp"
#include "common/result.hpp"

namespace quillmar::config {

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
