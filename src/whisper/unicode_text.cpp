#include "whisper/unicode_text.hpp"

#include <glib.h>

namespace quillmar::whisper_text {
namespace {

// Length of the valid sequence at p, or the fault (0 = incomplete at the end, n = invalid after n bytes).
struct Step {
  size_t length = 0;
  bool ok = false;
  bool incomplete = false;
};

Step step_utf8(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {1, true, false};
  size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {k, false, true};
    const unsigned char cc = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return {k, false, false};
  }
  return {width, true, false};
}

bool is_cased(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
      return true;
    default:
      return false;
  }
}

bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F: case 0x05F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
    case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Final_Sigma: preceded by a cased letter and not followed by one (case-ignorables skipped).
bool is_final_sigma(const std::u32string& chars, size_t i) {
  bool before = false;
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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[6];
  const int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
  out.append(buf, static_cast<size_t>(n));
}

std::optional<Utf8Fault> check_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step_utf8(bytes, i);
    if (!st.ok) {
      Utf8Fault fault;
      fault.valid_up_to = i;
      if (!st.incomplete) fault.error_len = st.length;
      return fault;
    }
    i += st.length;
  }
  return std::nullopt;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const Step st = step_utf8(text, i);
    if (!st.ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    const char* p = text.data() + i;
    out.push_back(static_cast<char32_t>(g_utf8_get_char(p)));
    i += st.length;
  }
  return out;
}

namespace {

// Byte offsets of the first and one past the last non-White_Space character.
std::pair<size_t, size_t> trim_bounds(std::string_view text) {
  size_t i = 0, first = std::string_view::npos, last_end = 0;
  while (i < text.size()) {
    const Step st = step_utf8(text, i);
    const size_t len = st.ok ? st.length : 1;
    const char32_t c = st.ok ? static_cast<char32_t>(g_utf8_get_char(text.data() + i)) : 0xFFFD;
    if (!is_white_space(c)) {
      if (first == std::string_view::npos) first = i;
      last_end = i + len;
    }
    i += len;
  }
  if (first == std::string_view::npos) return {0, 0};
  return {first, last_end};
}

}  // namespace

std::string_view trim(std::string_view text) {
  const auto [b, e] = trim_bounds(text);
  return text.substr(b, e - b);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const Step st = step_utf8(text, i);
    const size_t len = st.ok ? st.length : 1;
    const char32_t c = st.ok ? static_cast<char32_t>(g_utf8_get_char(text.data() + i)) : 0xFFFD;
    if (is_white_space(c)) {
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
  const std::u32string chars = decode_utf8(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == 0x0130) {  // the one unconditional multi-character lower-case mapping
      out += 'i';
      append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {
      append_utf8(out, is_final_sigma(chars, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))));
    }
  }
  return out;
}

}  // namespace quillmar::whisper_text
