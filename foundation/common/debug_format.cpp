#include "common/debug_format.hpp"

#include <cstdio>

namespace quillmar {

std::string debug_quote(std::string_view text) {
  std::string out;
  // Reserves only the unescaped size plus the quotes; each escape grows the string further.
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Bytes are read as unsigned char, so bytes from 0x80 up compare above 0x20 instead of going
  // negative, and they pass through.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));  // UTF-8 passes through unchanged
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_path(const std::filesystem::path& path) { return debug_quote(path.native()); }

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

}  // namespace quillmar
