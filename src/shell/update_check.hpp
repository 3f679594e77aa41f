#pragma once
// Asks the public releases API for the program's latest release.
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "shell/commands.hpp"

namespace quillmar {

// True when `candidate` is newer than `current`: by semantic-version precedence when both are
// semantic versions, else by a strictly higher major.minor.patch of their numeric parts (missing
// parts count as 0, parts after the third are ignored).
bool is_newer(std::string_view candidate, std::string_view current);

// The UpdateInfo record, or the HTTP client's or JSON parser's description of the failure.
Result<nlohmann::json> check_for_update(const CommandContext& ctx);

}  // namespace quillmar
