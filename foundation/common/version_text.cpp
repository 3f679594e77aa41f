/*
 * Parses semantic versions by taking build metadata after the first '+', then the pre-release
 * after the first '-' of what remains, then exactly three dot-separated numbers. compare orders by
 * the three numbers, then by the pre-release. numeric_version_parts reads loose dotted numbers and
 * drops pieces that do not parse.
 */
#include "common/version_text.hpp"

namespace quillmar {
namespace {

bool numeric_identifier(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // "0" is accepted and "01" is not.
  return s.size() == 1 || s[0] != '0';
}

bool dotted_identifiers(std::string_view s, bool numbers_without_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos) {
      return false;
    }
    // Only pre-release parts reject leading zeros ("01"); build metadata accepts them. "0a" passes
    // either way because it has a non-digit.
    if (numbers_without_leading_zero && part.find_first_not_of("0123456789") == std::string_view::npos &&
        !numeric_identifier(part)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int compare_pre_release(std::string_view a, std::string_view b) {
  // A version without a pre-release ranks higher: 1.0.0 > 1.0.0-alpha.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (;;) {
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    const bool na = numeric_identifier(pa), nb = numeric_identifier(pb);
    int c = 0;
    if (na && nb) {
      // Numbers without leading zeros order by length, then by text: "10" beats "9".
      c = pa.size() != pb.size() ? (pa.size() < pb.size() ? -1 : 1) : pa.compare(pb);
    } else if (na != nb) {
      // A numeric identifier ranks below an alphanumeric one.
      c = na ? -1 : 1;
    } else {
      c = pa.compare(pb);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      // When every shared identifier is equal, the shorter list is lower: "alpha" < "alpha.1".
      return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

bool parse_u32(std::string_view piece, std::uint32_t& value) {
  // One leading '+' is allowed, as in "+5".
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  std::uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit accumulator far from overflow: "4294967296"
    // rejects the whole piece.
    if (v > 0xFFFFFFFFull) return false;
  }
  value = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const auto bad = [&] { return err("not a semantic version: " + std::string(text)); };
  SemVer v;
  std::string_view rest = text;
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    // The build is split off first, so a '-' inside it, as in "1.0.0+a-b", does not start a
    // pre-release.
    v.build = std::string(rest.substr(plus + 1));
    if (!dotted_identifiers(v.build, false)) return bad();
    rest = rest.substr(0, plus);
  }
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!dotted_identifiers(v.pre_release, true)) return bad();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    const std::string_view number = rest.substr(0, dot);
    // A cap of 19 digits stays below 2^64, so stoull cannot throw; numbers of 20 digits are
    // rejected even when they would fit.
    if (!numeric_identifier(number) || number.size() > 19) return bad();
    *parts[i] = std::stoull(std::string(number));
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Build metadata takes no part in the order.
  return compare_pre_release(a.pre_release, b.pre_release);
}

std::vector<std::uint32_t> numeric_version_parts(std::string_view text) {
  std::vector<std::uint32_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start,
                                               dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint32_t v = 0;
    // "14.4.x" gives {14, 4}, and the empty piece in "1..2" is skipped, giving {1, 2}.
    if (parse_u32(piece, v)) parts.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace quillmar
