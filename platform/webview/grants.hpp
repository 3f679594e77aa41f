#pragma once
// The framework's own page operations by name, and the hooks that grant them and scope their paths.
#include <filesystem>
#include <functional>
#include <string>

#include "platform/webview/types.hpp"

namespace quillmar::platform::webview {

// Names of the framework's own page operations, as the grant hook receives them.
namespace ops {
inline constexpr const char* kEventListen = "event:listen";
inline constexpr const char* kEventUnlisten = "event:unlisten";
inline constexpr const char* kEventEmit = "event:emit";
inline constexpr const char* kEventEmitTo = "event:emit_to";
inline constexpr const char* kAppName = "app:name";
inline constexpr const char* kAppVersion = "app:version";
inline constexpr const char* kAppIdentifier = "app:identifier";
inline constexpr const char* kAppFrameworkVersion = "app:framework_version";
inline constexpr const char* kPathResolveDirectory = "path:resolve_directory";
inline constexpr const char* kPathJoin = "path:join";
inline constexpr const char* kPathNormalize = "path:normalize";
inline constexpr const char* kPathBasename = "path:basename";
inline constexpr const char* kPathDirname = "path:dirname";
inline constexpr const char* kPathExtname = "path:extname";
inline constexpr const char* kPathIsAbsolute = "path:is_absolute";
inline constexpr const char* kFsExists = "fs:exists";
inline constexpr const char* kFsStat = "fs:stat";
inline constexpr const char* kFsLstat = "fs:lstat";
inline constexpr const char* kFsReadFile = "fs:read_file";
inline constexpr const char* kFsReadTextFile = "fs:read_text_file";
inline constexpr const char* kFsReadTextFileLines = "fs:read_text_file_lines";
inline constexpr const char* kFsReadDir = "fs:read_dir";
inline constexpr const char* kFsMkdir = "fs:mkdir";
inline constexpr const char* kDialogMessage = "dialog:message";
inline constexpr const char* kDialogAsk = "dialog:ask";
inline constexpr const char* kDialogConfirm = "dialog:confirm";
inline constexpr const char* kDialogOpen = "dialog:open";
inline constexpr const char* kDialogSave = "dialog:save";
inline constexpr const char* kShortcutRegister = "global_shortcut:register";
inline constexpr const char* kShortcutUnregister = "global_shortcut:unregister";
inline constexpr const char* kShortcutIsRegistered = "global_shortcut:is_registered";
inline constexpr const char* kShellOpen = "shell:open";
inline constexpr const char* kCredentialsGet = "credentials:get";
inline constexpr const char* kCredentialsSet = "credentials:set";
inline constexpr const char* kCredentialsDelete = "credentials:delete";
}  // namespace ops

// Decides whether the caller may use a framework operation (ops::*). Without a hook every
// operation is refused. Called on the event-loop thread.
using GrantCheck = std::function<bool(const Caller& caller, const std::string& operation)>;
// Decides whether a path argument of a file operation is inside the file scope. The path is
// already absolute, links followed, "." and ".." removed. Without a hook every path is outside.
// Called on a worker thread.
using FileScopeCheck = std::function<bool(const std::filesystem::path& path)>;

}  // namespace quillmar::platform::webview
