#pragma once
// The bits of Unicode the transcript checks need beyond common/utf8.hpp (UTF-8 itself, White_Space
// and trimming): splitting into words and full lower-casing.
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::whisper_text {

// The pieces between runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower-casing (U+0130 to "i\u0307", final sigma by context), independent of the locale.
std::string to_lower(std::string_view text);

}  // namespace quillmar::whisper_text
