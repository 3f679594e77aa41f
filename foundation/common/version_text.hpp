#pragma once
// Reading version texts: strict semantic versions (the program's own, release tags) and the loose
// dotted numbers of texts that are no semantic version (an operating system's "14.4").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quillmar {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // after "-", empty when none
  std::string build;        // after "+", empty when none
};

// Strict semantic version ("0.3.0", "1.2.3-rc.1+build.5"); no leading "v", no leading zeros, no
// white space.
Result<SemVer> parse_semver(std::string_view text);
// Semantic-version precedence: <0, 0, >0. Build metadata is ignored.
int compare(const SemVer& a, const SemVer& b);

// The numeric parts of a dotted version text; pieces that are not unsigned 32-bit numbers (an
// optional "+" then digits) are skipped.
std::vector<std::uint32_t> numeric_version_parts(std::string_view text);

}  // namespace quillmar
