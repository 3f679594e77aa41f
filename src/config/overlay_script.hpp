#pragma once
// The recording overlay script (overlay/overlay.js), embedded at build time. `inject_overlay`
// evaluates it in every page of the web application.
#include <string_view>

namespace quillmar::config {

extern const std::string_view OVERLAY_SCRIPT;

}  // namespace quillmar::config
