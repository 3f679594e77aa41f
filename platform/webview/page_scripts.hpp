#pragma once
// The page scripts of js/, embedded at build time (tools/embed_assets, see CMakeLists.txt).
#include <string_view>

namespace quillmar::platform::webview {

extern const std::string_view kCoreJs;
extern const std::string_view kDialogJs;
extern const std::string_view kFsJs;
extern const std::string_view kGlobalShortcutJs;
extern const std::string_view kShellJs;
extern const std::string_view kCredentialsJs;
extern const std::string_view kPageSettingsJs;
extern const std::string_view kMediaPermissionJs;

}  // namespace quillmar::platform::webview
