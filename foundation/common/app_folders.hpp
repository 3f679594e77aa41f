#pragma once
// The application's per-user folders under the XDG base directories: one reading for the file
// scope and for the windows, so both name the same folders.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace quillmar {

// Each an absolute path; an XDG variable that is unset, empty or relative falls back to its default
// under the home directory.
struct AppFolders {
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<identifier>
  std::filesystem::path data;        // $XDG_DATA_HOME/<identifier>
  std::filesystem::path local_data;  // the same folder as `data`
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path log;         // $XDG_STATE_HOME/<identifier>/logs
  std::filesystem::path home;        // absolute_home_dir(), "." and ".." removed
};

// Fails when no absolute home directory is known ($HOME, else the user database): a relative one
// would make every folder depend on the working directory.
Result<AppFolders> app_folders(std::string_view identifier);

}  // namespace quillmar
