#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace quillmar::utf8 {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// Each row: input, maximal-subpart result, byte-by-byte result, first invalid byte.
struct Case {
  std::string in;
  std::string sanitized;
  std::string bytewise;
  std::optional<size_t> invalid_at;
};

TEST(Utf8, SanitizeAndCheckAgreeOnTheTable) {
  const Case cases[] = {
      {"", "", "", std::nullopt},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC\xF0\x9D\x84\x9E",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC\xF0\x9D\x84\x9E",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC\xF0\x9D\x84\x9E",
       std::nullopt},
      {"a\xFF"
       "b",
       "a" + kR + "b", "a" + kR + "b", 1},
      {"\xE2\x82"
       "A",
       kR + "A", kR + kR + "A", 0},                                                // truncated, then ASCII
      {"x\xF0\x9D\x84", "x" + kR, "x" + kR + kR + kR, 1},                          // truncated at the end
      {"\xC0\xAF", kR + kR, kR + kR, 0},                                           // overlong lead never valid
      {"\xE0\x80\xAF", kR + kR + kR, kR + kR + kR, 0},                             // overlong three-byte form
      {"\xED\xA0\x80", kR + kR + kR, kR + kR + kR, 0},                             // surrogate U+D800
      {"\xF4\x90\x80\x80", kR + kR + kR + kR, kR + kR + kR + kR, 0},               // past U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", std::nullopt},  // U+10FFFF
      {"\xE2\x82\xE2\x82\xAC", kR + "\xE2\x82\xAC", kR + kR + "\xE2\x82\xAC", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(sanitize(c.in), c.sanitized);
    EXPECT_EQ(sanitize_bytewise(c.in), c.bytewise);
    EXPECT_EQ(first_invalid(c.in), c.invalid_at);
    EXPECT_EQ(is_valid(c.in), !c.invalid_at.has_value());
    // decode and append round-trip to the sanitized text, in both rules.
    std::string again, again_bytewise;
    for (char32_t ch : decode(c.in)) append(again, ch);
    for (char32_t ch : decode_bytewise(c.in)) append(again_bytewise, ch);
    EXPECT_EQ(again, c.sanitized);
    EXPECT_EQ(again_bytewise, c.bytewise);
  }
}

TEST(Utf8, DecodeGivesCodePoints) {
  EXPECT_EQ(decode("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"), std::u32string(U"a\u00E4\u20AC\U0001F600"));
}

TEST(Utf8, FaultTellsTruncationFromABrokenSequence) {
  const auto truncated = find_fault("ab\xE2\x82");
  ASSERT_TRUE(truncated.has_value());
  EXPECT_EQ(truncated->valid_up_to, 2u);
  EXPECT_FALSE(truncated->error_len.has_value());

  const auto broken = find_fault("ab\xE2\x82z");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->valid_up_to, 2u);
  EXPECT_EQ(broken->error_len, 2u);

  // A byte that can never start a sequence is an error even as the last byte.
  const auto stray = find_fault("ab\x80");
  ASSERT_TRUE(stray.has_value());
  EXPECT_EQ(stray->error_len, 1u);

  EXPECT_FALSE(find_fault("ok \xC3\xA4").has_value());
}

TEST(Utf8, TrimUsesTheWhiteSpaceProperty) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u0085\u00a0 Hallo Welt \u2029\u202f", "Hallo Welt"},
      {"\u200bHallo", "\u200bHallo"},  // zero-width space is not White_Space
      {"\u3000\t14.5\n", "14.5"},
      {" \xE2\x82 a\xFF ", "\xE2\x82 a\xFF"},  // invalid bytes are kept as they are
      {" \u1680\u205f ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
}

}  // namespace
}  // namespace quillmar::utf8
