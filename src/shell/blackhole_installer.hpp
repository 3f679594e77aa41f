#pragma once
// Downloads the BlackHole 2ch package, checks its digest and installs it through osascript.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/event_sink.hpp"
#include "common/result.hpp"
#include "shell/commands.hpp"

namespace quillmar {

inline constexpr const char* kBlackholePackageName = "BlackHole2ch.v0.6.0.pkg";
inline constexpr const char* kBlackholePackagePath =
    "/ExistentialAudio/BlackHole/releases/download/v0.6.0/BlackHole2ch.v0.6.0.pkg";

// A content-length value as an unsigned 64-bit number with an optional leading "+"; 0 for anything
// else (absent, empty, a sign other than "+", other characters, too large).
std::uint64_t announced_total(const std::optional<std::string>& content_length);

// The one-line AppleScript that runs the package installer on `package` with administrator rights.
// The path is quoted for the shell and for the AppleScript string, so no character of it can
// change what runs; an ordinary path appears as is between single quotes.
std::string installer_script(std::string_view package);

// The whole installation, sending its events to `events`. The package is kept in a folder of its own,
// made afresh (mode 0700) in the system's temporary directory for each call. Calls are serialised: a
// second one waits until the first has ended.
Result<nlohmann::json> install_blackhole_with(EventSink& events);

// The command body: install_blackhole_with, with events to all pages.
Result<nlohmann::json> install_blackhole(const CommandContext& ctx);

}  // namespace quillmar
