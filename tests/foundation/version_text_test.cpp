// Reading version texts: strict semantic versions and loose dotted numbers.
#include "common/version_text.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(SemVer, ParsesAndCompares) {
  auto current = parse_semver("0.3.0");
  ASSERT_TRUE(current.ok());
  const auto newer = [&](const char* text) {
    auto v = parse_semver(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() && compare(v.value(), current.value()) > 0;
  };
  EXPECT_TRUE(newer("0.3.1"));
  EXPECT_TRUE(newer("0.4.0"));
  EXPECT_TRUE(newer("1.0.0"));
  EXPECT_FALSE(newer("0.3.0"));
  EXPECT_FALSE(newer("0.2.9"));
  EXPECT_FALSE(newer("0.3.0-rc.1"));
  EXPECT_FALSE(newer("0.3.0+build.7"));
  EXPECT_TRUE(newer("0.10.0"));

  auto rc1 = parse_semver("1.0.0-rc.1"), rc2 = parse_semver("1.0.0-rc.2"), alpha = parse_semver("1.0.0-alpha"),
       rc11 = parse_semver("1.0.0-rc.11");
  ASSERT_TRUE(rc1.ok() && rc2.ok() && alpha.ok() && rc11.ok());
  EXPECT_LT(compare(rc1.value(), rc2.value()), 0);
  EXPECT_LT(compare(rc2.value(), rc11.value()), 0);  // numeric, not text order
  EXPECT_LT(compare(alpha.value(), rc1.value()), 0);

  for (const char* bad :
       {"", "0.3", "0.3.0.1", "v0.3.0", "01.3.0", "0.3.0-", "0.3.0-01", "0.3.x", "0..3", "0.3.0+", "0.3.0-a..b"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

TEST(VersionParts, Table) {
  const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
      {"14.4.1", {14, 4, 1}},
      {"14..4", {14, 4}},
      {"x1.2", {2}},
      {"1.-2", {1}},
      {"+5", {5}},
      {"", {}},
      {"99999999999", {}},
      {"4294967295.4294967296", {4294967295u}},
      {"+.+1. 2", {1}},
      {".7.", {7}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(numeric_version_parts(text), want) << text;
}

}  // namespace
}  // namespace quillmar
