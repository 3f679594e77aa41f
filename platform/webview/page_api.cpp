// The page scripts injected at document start, embedded from js/ at build time.
#include "page_scripts_data.hpp"
#include "platform/webview/internal.hpp"

namespace quillmar::platform::webview {

std::string core_page_script(const std::string& token) {
  std::string text = kCoreJs;
  static const std::string placeholder = "__QUILLMAR_BRIDGE_TOKEN__";
  text.replace(text.find(placeholder), placeholder.size(), token);  // hex only, no quoting needed
  return text;
}
std::string dialog_page_script() { return kDialogJs; }
std::string files_page_script() { return kFsJs; }
std::string shortcut_page_script() { return kGlobalShortcutJs; }
std::string shell_page_script() { return kShellJs; }

}  // namespace quillmar::platform::webview
