// The page scripts injected at document start, embedded from js/ at build time.
#include "platform/webview/internal.hpp"
#include "platform/webview/page_scripts.hpp"

namespace quillmar::platform::webview {

std::string core_page_script(const std::string& token, const std::string& event_key) {
  std::string text(kCoreJs);
  static const std::string placeholder = "__QUILLMAR_BRIDGE_TOKEN__";
  text.replace(text.find(placeholder), placeholder.size(), token);  // hex only, no quoting needed
  static const std::string key_placeholder = "__QUILLMAR_EVENT_KEY__";
  text.replace(text.find(key_placeholder), key_placeholder.size(), event_key);  // hex too
  return text;
}
std::string dialog_page_script() { return std::string(kDialogJs); }
std::string files_page_script() { return std::string(kFsJs); }
std::string shortcut_page_script() { return std::string(kGlobalShortcutJs); }
std::string shell_page_script() { return std::string(kShellJs); }
std::string credentials_page_script() { return std::string(kCredentialsJs); }
std::string media_page_script() { return std::string(kMediaPermissionJs); }

std::string page_settings_script(const Json& settings) {
  std::string text(kPageSettingsJs);
  static const std::string placeholder = "__QUILLMAR_PAGE_SETTINGS__";
  // The JSON text as a JavaScript string literal (ASCII only, so no line separators slip in).
  const std::string literal = Json(settings.dump()).dump(-1, ' ', true, Json::error_handler_t::replace);
  text.replace(text.find(placeholder), placeholder.size(), literal);
  return text;
}

}  // namespace quillmar::platform::webview
