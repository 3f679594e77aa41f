#include <gtest/gtest.h>

#include "common/debug_format.hpp"

namespace quillmar {
namespace {

TEST(DebugFormat, QuotesAndEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a \"b\" \\ c", "\"a \\\"b\\\" \\\\ c\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01", "\"\\u{1}\""},
      {"Größe", "\"Größe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(DebugFormat, PathsAndOptions) {
  EXPECT_EQ(debug_path("/tmp/a b.wav"), "\"/tmp/a b.wav\"");
  EXPECT_EQ(debug_option(std::nullopt), "None");
  EXPECT_EQ(debug_option(std::string("BlackHole 2ch")), "Some(\"BlackHole 2ch\")");
}

}  // namespace
}  // namespace quillmar
