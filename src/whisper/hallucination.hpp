#pragma once
#include <string_view>

namespace quillmar {

// True when a transcript looks hallucinated: empty, nothing but bracketed notes, or one word
// making up more than 60 % of ten or more words.
bool is_hallucination(std::string_view text);

}  // namespace quillmar
