/*
 * Splits text into words at White_Space and lower-cases it fully, working on code points decoded
 * from UTF-8. GLib's character tables supply general categories and simple lower-case mappings.
 * U+0130 and capital sigma, which need more than a one-to-one lookup, are handled by hand. Final
 * sigma depends on neighbouring characters, so to_lower decodes the whole string before mapping
 * each position.
 */
#include "whisper/unicode_text.hpp"

#include <glib.h>

#include "common/utf8.hpp"

namespace quillmar::whisper_text {
namespace {

// The character at s[i] and its length; an invalid byte stands for itself as U+FFFD.
struct Char {
  char32_t c;
  size_t length;
};
// An undecodable byte advances by one as U+FFFD. That is not white space, so the byte stays inside
// a word rather than splitting it or being dropped.
Char char_at(std::string_view s, size_t i) {
  const utf8::Step st = utf8::step(s, i);
  if (!st.ok) return {0xFFFD, 1};
  return {utf8::decode(s.substr(i, st.length)).front(), st.length};
}

bool is_cased(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER: return true;
    default: return false;
  }
}

// The fixed code-point list is tested before the general categories. Marks, format characters and
// modifiers are also passed over when looking for the neighbouring cased letter.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x0027:
    case 0x002E:
    case 0x003A:
    case 0x00B7:
    case 0x0387:
    case 0x055F:
    case 0x05F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A: return true;
    default: break;
  }
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL: return true;
    default: return false;
  }
}

// Final_Sigma: preceded by a cased letter and not followed by one (case-ignorables skipped).
bool is_final_sigma(const std::u32string& chars, size_t i) {
  bool before = false;
  // Walks backwards from i - 1. At i = 0 nothing precedes, so the sigma is not final; "ΟΔΟΣ" ends
  // in ς, while "ΣΑ" and a lone "Σ" give σ.
  for (size_t k = i; k-- > 0;) {
    if (is_case_ignorable(chars[k])) continue;
    before = is_cased(chars[k]);
    break;
  }
  if (!before) return false;
  for (size_t k = i + 1; k < chars.size(); ++k) {
    if (is_case_ignorable(chars[k])) continue;
    return !is_cased(chars[k]);
  }
  return true;
}

}  // namespace

// start holds the first byte of the open word, or npos between words. A word still open at the end
// is added after the loop, and leading, trailing or repeated white space yields no empty piece.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const auto [c, len] = char_at(text, i);
    if (utf8::is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string to_lower(std::string_view text) {
  const std::u32string chars = utf8::decode_bytewise(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == 0x0130) {  // the one unconditional multi-character lower-case mapping
      out += 'i';
      utf8::append(out, 0x0307);
    } else if (c == 0x03A3) {
      utf8::append(out, is_final_sigma(chars, i) ? 0x03C2 : 0x03C3);
    } else {
      utf8::append(out, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))));
    }
  }
  return out;
}

}  // namespace quillmar::whisper_text
