#pragma once
// Renders values the way the log's "{:?}" placeholders show them: texts and paths quoted with
// escapes, optional texts as None or Some("...").
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

std::string debug_quote(std::string_view text);
std::string debug_path(const std::filesystem::path& path);
std::string debug_option(const std::optional<std::string>& value);

}  // namespace quillmar
