#pragma once
// The bits of Unicode the transcript checks need: White_Space, full lower-casing, UTF-8 validation.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::whisper_text {

// Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space.
std::string_view trim(std::string_view text);

// The pieces between runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower-casing (U+0130 to "i\u0307", final sigma by context), independent of the locale.
std::string to_lower(std::string_view text);

// Where UTF-8 validation stopped: the number of valid bytes before the fault, and the length of the
// invalid sequence, or none when the text ends inside an incomplete sequence.
struct Utf8Fault {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;
};
std::optional<Utf8Fault> check_utf8(std::string_view bytes);

// Decodes valid UTF-8; each byte of an invalid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);

}  // namespace quillmar::whisper_text
