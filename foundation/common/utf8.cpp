/*
 * Validates UTF-8 through step, which classifies one sequence from its lead byte and the allowed
 * range of each continuation byte. Every other function advances by step's lengths. decode and
 * sanitize share walk, which skips an invalid subpart whole or, in the bytewise variants, one byte
 * at a time, giving U+FFFD for each. find_fault and trim call step directly.
 */
#include "common/utf8.hpp"

namespace quillmar::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point of the valid sequence of length n at s[i].
char32_t scalar_at(std::string_view s, size_t i, size_t n) {
  // Casting through unsigned char first keeps bytes from 0x80 up from sign-extending into huge
  // char32_t values.
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    // "é" is C3 A9: (0x03 << 6) | 0x29 = 0xE9.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Whether the text ends inside the sequence at s[i] rather than breaking it with a wrong byte.
bool ends_inside(std::string_view s, size_t i, const Step& st) {
  // Only a failure whose skipped bytes reach exactly the end counts. "\xE2\x82" at 0 fails with
  // length 2, the text size, and E2 is a lead byte, so it is true. "\xE2\x28" fails with length 1
  // and is false.
  if (st.ok || i + st.length != s.size()) return false;
  const auto lead = static_cast<unsigned char>(s[i]);
  return lead >= 0xC2 && lead <= 0xF4;
}

// Calls valid(i, length) for each valid sequence and invalid() for each replacement, in order. An
// invalid part is skipped whole, or (bytewise) one byte at a time.
template <typename Valid, typename Invalid>
void walk(std::string_view s, bool bytewise, Valid valid, Invalid invalid) {
  size_t i = 0;
  while (i < s.size()) {
    const Step st = step(s, i);
    if (st.ok) {
      valid(i, st.length);
      i += st.length;
    } else {
      invalid();
      // "\xE2\x82" gives one U+FFFD here, or two in the bytewise mode.
      i += bytewise ? 1 : st.length;
    }
  }
}

std::u32string decode_with(std::string_view s, bool bytewise) {
  std::u32string out;
  // A text never holds more code points than bytes, so the input size is enough.
  out.reserve(s.size());
  walk(
      s, bytewise, [&](size_t i, size_t n) { out.push_back(scalar_at(s, i, n)); },
      [&] { out.push_back(kReplacement); });
  return out;
}

std::string sanitize_with(std::string_view s, bool bytewise) {
  std::string out;
  out.reserve(s.size());
  walk(
      s, bytewise, [&](size_t i, size_t n) { out.append(s.substr(i, n)); }, [&] { append(out, kReplacement); });
  return out;
}

}  // namespace

Step step(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {true, 1};
  size_t width = 0;
  // The second byte's range excludes overlongs (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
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
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence and are skipped alone.
    return {false, 1};
  }
  for (size_t k = 1; k < width; ++k) {
    // When the text ends, the k bytes seen so far form the maximal subpart: "\xF0\x9F" at the end
    // gives {false, 2}.
    if (i + k >= s.size()) return {false, k};
    const unsigned char cc = b(i + k);
    // Only the second byte has a narrowed range. ED A0 fails at k = 1, so ED is one subpart, and
    // A0 is then skipped as another.
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return {false, k};
  }
  return {true, width};
}

std::optional<size_t> first_invalid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const Step st = step(s, i);
    if (!st.ok) return i;
    i += st.length;
  }
  return std::nullopt;
}

bool is_valid(std::string_view s) { return !first_invalid(s).has_value(); }

std::u32string decode(std::string_view s) { return decode_with(s, false); }

void append(std::string& out, char32_t c) {
  // Values past U+10FFFF are written as U+FFFD.
  if (c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // U+1F600 gives F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string sanitize(std::string_view s) { return sanitize_with(s, false); }

std::optional<Fault> find_fault(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const Step st = step(s, i);
    if (!st.ok) {
      Fault fault;
      fault.valid_up_to = i;
      // error_len stays empty when more bytes could still complete the sequence.
      if (!ends_inside(s, i, st)) fault.error_len = st.length;
      return fault;
    }
    i += st.length;
  }
  return std::nullopt;
}

std::u32string decode_bytewise(std::string_view s) { return decode_with(s, true); }

std::string sanitize_bytewise(std::string_view s) { return sanitize_with(s, true); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  size_t first = std::string_view::npos, last_end = 0;
  for (size_t i = 0; i < text.size();) {
    const Step st = step(text, i);
    // An invalid byte counts as non-white, so it can be the first or last kept byte.
    if (!st.ok || !is_white_space(scalar_at(text, i, st.length))) {
      if (first == std::string_view::npos) first = i;
      last_end = i + st.length;
    }
    i += st.length;
  }
  // Returns an empty view at the start of the text when it is empty or all white space.
  if (first == std::string_view::npos) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

}  // namespace quillmar::utf8
