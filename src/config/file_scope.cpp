/*
 * Builds the allow list from the per-user folders and checks paths against it: check_file_scope
 * resolves a path, tests deny entries first and then allow entries, and entry_matches compares
 * their path components.
 */
#include "config/file_scope.hpp"

#include <vector>

namespace quillmar::config {
namespace fs = std::filesystem;
namespace {

// The root "/" and empty parts from a trailing slash are dropped, so "/a/b/" and "/a/b" give the
// same list and the root gives none.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == "/") continue;
    out.push_back(s);
  }
  return out;
}

// An allow entry is a folder, or a folder followed by "/**": any depth below it, where no
// matched name begins with a dot.
bool entry_matches(std::string_view entry, const fs::path& resolved) {
  bool recursive = false;
  std::string folder(entry);
  if (folder.ends_with("/**")) {
    recursive = true;
    folder.resize(folder.size() - 3);
    if (folder.empty()) folder = "/";
  }
  // The entry's folder is resolved anew on each check, with links followed, so it is compared in
  // the same form as the resolved target.
  const auto base = components(fs::weakly_canonical(fs::path(folder)).lexically_normal());
  const auto target = components(resolved);
  if (target.size() < base.size() || !std::equal(base.begin(), base.end(), target.begin())) return false;
  if (!recursive) return target.size() == base.size();
  if (target.size() == base.size()) return false;
  for (size_t i = base.size(); i < target.size(); ++i) {
    if (target[i].starts_with('.')) return false;
  }
  return true;
}

}  // namespace

FileScope build_file_scope(const AppFolders& folders) {
  FileScope scope;
  for (const fs::path* folder :
       {&folders.config, &folders.data, &folders.local_data, &folders.cache, &folders.log, &folders.home}) {
    std::string text = folder->lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    scope.allow.push_back(text);
    scope.allow.push_back(text == "/" ? "/**" : text + "/**");
  }
  return scope;
}

Result<fs::path> check_file_scope(const FileScope& scope, const fs::path& path, const std::optional<fs::path>& base) {
  const auto outside = [&] { return err("path not allowed by the file scope: " + path.string()); };
  fs::path absolute = path;
  if (absolute.is_relative()) {
    if (!base || base->is_relative()) return outside();
    absolute = *base / path;
  }
  std::error_code ec;
  // Links in the existing part are followed; a part that does not exist yet is taken as written.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return outside();
  resolved = resolved.lexically_normal();
  // Deny entries are tested first, so one match there refuses the path whatever the allow list
  // holds.
  for (const std::string& entry : scope.deny) {
    if (entry_matches(entry, resolved)) return outside();
  }
  for (const std::string& entry : scope.allow) {
    // The caller receives the links-followed, normalized form rather than `path` as given.
    if (entry_matches(entry, resolved)) return resolved;
  }
  return outside();
}

}  // namespace quillmar::config
