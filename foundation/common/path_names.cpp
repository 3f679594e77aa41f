/*
 * Splits the native path text on '/' by hand and keeps the last component that is neither empty
 * nor ".". A last component of ".." or no component at all gives nothing. The stem cuts at the
 * last dot unless that dot is the first character.
 */
#include "common/path_names.hpp"

#include <string_view>

namespace quillmar {

std::optional<std::string> path_file_name(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::string_view last;
  bool any = false;
  size_t i = 0;
  // Runs while i <= size, so the part after the final '/' is seen too: "a/b/" yields "a", "b" and
  // "", giving "b".
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view part(s.data() + i, j - i);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    i = j + 1;
  }
  if (!any || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> path_file_stem(const std::filesystem::path& path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  const size_t dot = name->rfind('.');
  // ".bashrc" stays whole, and "a.tar.gz" gives "a.tar".
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

}  // namespace quillmar
