#include "whisper/hallucination.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"
#include "whisper/unicode_text.hpp"

namespace quillmar {
namespace {

std::string repeat(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

TEST(IsHallucination, Table) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"", true},
      {"   \t\n", true},
      {"\u00a0\u3000\u202f\u0085", true},  // Unicode white space only
      {"[Musik]", true},
      {"(Applaus) [Musik]", true},
      {"(Hallo", true},  // the open parenthesis swallows the rest
      {"[Musik (leise)] ( [x] )", true},
      {"Hallo) Welt", false},  // the stray ")" is dropped
      {"(Hallo] Welt", true},  // "]" does not close "("
      {"Hallo Welt", false},
      {"Das ist ein ganz normaler Satz mit mehr als zehn verschiedenen Wörtern darin.", false},
      {"danke Danke DANKE danke danke DaNkE danke eins zwei drei", true},    // 7 of 10
      {"danke danke danke danke danke danke eins zwei drei vier", false},    // 6 of 10 is not > 0.6
      {"danke. danke danke danke danke danke danke eins zwei drei", false},  // "danke." is another word
      {"[Musik] ja ja ja ja ja ja ja nein nein", true},                      // bracketed words count
      {repeat("ja", 9), false},                                              // fewer than 10 words
      {"ja\u00a0ja\u2003ja\u3000ja ja ja ja ja ja ja", true},                // split at Unicode spaces
      {"ÄPFEL äpfel Äpfel ÄPFEL äpfel Äpfel äpfel a b c", true},             // non-ASCII lower-casing
      // ΟΔΟΣ lower-cases with a final ς (U+03C2): equal to "οδος" spelt with ς, not with σ (U+03C3).
      {repeat("\u039f\u0394\u039f\u03a3", 6) + " \u03bf\u03b4\u03bf\u03c2 a b c", true},
      {repeat("\u039f\u0394\u039f\u03a3", 6) + " \u03bf\u03b4\u03bf\u03c3 a b c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hallucination(c.text), c.expected) << c.text;
}

TEST(IsHallucination, FinalSigmaFollowsItsContext) {
  // Σ at the end of a word becomes ς, inside a word σ, on its own σ.
  EXPECT_EQ(whisper_text::to_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");
  EXPECT_EQ(whisper_text::to_lower("\u03a3\u0391\u03a3"), "\u03c3\u03b1\u03c2");
  EXPECT_EQ(whisper_text::to_lower("\u03a3"), "\u03c3");
  EXPECT_EQ(whisper_text::to_lower("\u039f\u0394\u039f\u03a3."), "\u03bf\u03b4\u03bf\u03c2.");
  EXPECT_EQ(whisper_text::to_lower("İ"), "i\u0307");
  EXPECT_EQ(whisper_text::to_lower("STRASSE Straße"), "strasse straße");
  EXPECT_TRUE(is_hallucination(repeat("\u039f\u0394\u039f\u03a3", 5) + " " + repeat("\u03bf\u03b4\u03bf\u03c2", 5)));
}

TEST(UnicodeText, SplitUsesWhiteSpaceProperty) {
  auto words = whisper_text::split_white_space(" a\u1680b\u205fc  ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2], "c");
}

TEST(UnicodeText, Utf8FaultsGiveIndexAndLength) {
  EXPECT_FALSE(utf8::find_fault("Grüße €𝄞").has_value());
  auto bad = utf8::find_fault(
      "ab\xff"
      "cd");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->valid_up_to, 2u);
  EXPECT_EQ(bad->error_len, 1u);
  auto broken = utf8::find_fault("a\xe2\x82z");  // € cut after two bytes, then more text
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->valid_up_to, 1u);
  EXPECT_EQ(broken->error_len, 2u);
  auto incomplete = utf8::find_fault("ab\xe2\x82");  // ends inside a sequence
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->valid_up_to, 2u);
  EXPECT_FALSE(incomplete->error_len.has_value());
  EXPECT_TRUE(utf8::find_fault("\xed\xa0\x80"));  // surrogates are not UTF-8
  EXPECT_TRUE(utf8::find_fault("\xc0\xaf"));      // nor are overlong forms
}

}  // namespace
}  // namespace quillmar
