// Shortcut texts and the global shortcut service.
#include "platform/webview/internal.hpp"
#include "platform/webview/x11_shortcuts.hpp"

namespace quillmar::platform::webview {

// Splits on every "+" before looking at any part, so "Ctrl++" or "Ctrl+" yields an empty part and
// fails, and an empty text is one empty part and fails too. Each part is trimmed of spaces. The
// last part is the key and every earlier part must be a modifier; a repeated modifier just sets
// its bit again. A one-character key is upper-cased and a longer one is kept as written: "ctrl +
// r" gives kControl with key "R", while "alt+f5" keeps "f5".
Result<Shortcut> Shortcut::parse(const std::string& text) {
  Shortcut s;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string p = parts[i];
    while (!p.empty() && p.front() == ' ') p.erase(p.begin());
    while (!p.empty() && p.back() == ' ') p.pop_back();
    if (p.empty()) return err("invalid shortcut: " + text);
    if (i + 1 == parts.size()) {
      s.key = p.size() == 1 ? std::string(1, static_cast<char>(g_ascii_toupper(p[0]))) : p;
      break;
    }
    std::string lower = p;
    for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    if (lower == "shift")
      s.modifiers |= kShift;
    else if (lower == "ctrl" || lower == "control")
      s.modifiers |= kControl;
    else if (lower == "alt" || lower == "option")
      s.modifiers |= kAlt;
    else if (lower == "super" || lower == "meta" || lower == "command" || lower == "cmd")
      s.modifiers |= kSuper;
    else
      return err("invalid shortcut modifier " + p + " in " + text);
  }
  return s;
}

// Modifiers always come out in the fixed order Shift, Control, Alt, Super, whatever order they
// were parsed in: modifiers 10 (kControl | kSuper) with key "R" give "Control+Super+R".
std::string Shortcut::to_string() const {
  std::string out;
  if (modifiers & kShift) out += "Shift+";
  if (modifiers & kControl) out += "Control+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kSuper) out += "Super+";
  return out + key;
}

GlobalShortcuts::GlobalShortcuts(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

// The grab runs on the event-loop thread, and this call waits for its Status. The lambda holds its
// own copy of the core pointer so the core outlives the queued work.
Status GlobalShortcuts::register_shortcut(const Shortcut& shortcut) const {
  auto core = core_;
  return core->call_main_status([core, shortcut] { return core->shortcuts->grab(shortcut); });
}

Status GlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) const {
  auto core = core_;
  return core->call_main_status([core, shortcut] { return core->shortcuts->ungrab(shortcut); });
}

// A call that fails to reach the event-loop thread reads the same as "not registered".
bool GlobalShortcuts::is_registered(const Shortcut& shortcut) const {
  auto core = core_;
  auto r = core->call_main<bool>([core, shortcut]() -> Result<bool> { return core->shortcuts->grabbed(shortcut); });
  return r && r.value();
}

}  // namespace quillmar::platform::webview
