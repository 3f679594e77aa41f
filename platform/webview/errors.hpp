#pragma once
// Error texts in the framework's own wording; pages and tests compare them exactly.
#include <string>

namespace quillmar::platform::webview {

// "Command {command} not found"
std::string command_not_found_error(const std::string& command);
// "invalid args `{key}` for command `{command}`: {what}"
std::string invalid_args_error(const std::string& command, const std::string& key, const std::string& what);
// "{operation} not allowed" (a framework operation refused by the grant hook)
std::string operation_not_allowed_error(const std::string& operation);
// "forbidden path: {path}" (a path argument outside the file scope)
std::string forbidden_path_error(const std::string& path);

}  // namespace quillmar::platform::webview
