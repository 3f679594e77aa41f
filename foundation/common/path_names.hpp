#pragma once
// File names and stems by the usual path-component rules: a trailing "/" is ignored, "." components
// are skipped, and a path ending in ".." (or naming no component) has no file name.
#include <filesystem>
#include <optional>
#include <string>

namespace quillmar {

std::optional<std::string> path_file_name(const std::filesystem::path& path);
// The file name without its last extension; a name starting with its only dot is its own stem.
std::optional<std::string> path_file_stem(const std::filesystem::path& path);

}  // namespace quillmar
