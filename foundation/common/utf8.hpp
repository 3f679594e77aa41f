#pragma once
// UTF-8 stepping, checking, decoding and encoding, and trimming by White_Space, shared by every module
// that meets outside text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::utf8 {

// One UTF-8 sequence at s[i]: ok with its length (1-4), or not ok with the number of bytes to skip
// (the maximal subpart rule of Unicode/WHATWG: each maximal invalid subpart becomes one U+FFFD).
struct Step {
  bool ok;
  size_t length;
};
Step step(std::string_view s, size_t i);

// Index of the first invalid byte, or nothing when the whole text is valid UTF-8.
std::optional<size_t> first_invalid(std::string_view s);
bool is_valid(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space; an invalid byte is no White_Space.
std::string_view trim(std::string_view text);

// Decodes, each invalid subpart giving U+FFFD.
std::u32string decode(std::string_view s);

// Appends the UTF-8 form of c (c must be a Unicode scalar value).
void append(std::string& out, char32_t c);

// The text with each invalid subpart replaced by U+FFFD (valid text comes back unchanged).
std::string sanitize(std::string_view s);

// Where validation stopped, shaped like Rust's Utf8Error (whisper's segment errors are reported in
// its terms): the valid bytes before the fault, and the length of the invalid subpart, or nothing when
// the text ends inside a sequence that more bytes could still complete.
struct Fault {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;
};
std::optional<Fault> find_fault(std::string_view s);

// The bytewise rule: every byte that does not start a valid sequence becomes its own U+FFFD, so
// "\xE2\x82" gives two replacement characters where the maximal subpart rule gives one.
std::u32string decode_bytewise(std::string_view s);
std::string sanitize_bytewise(std::string_view s);

}  // namespace quillmar::utf8
