/*
 * Flags a transcript as hallucinated when, after trimming, it is empty, has nothing left outside
 * () and [], or is mostly one word repeated. Words are split at White_Space and compared
 * lower-cased.
 */
#include "whisper/hallucination.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "common/utf8.hpp"
#include "whisper/unicode_text.hpp"

namespace quillmar {
namespace {

constexpr size_t kMinWordsForRepetition = 10;
constexpr double kRepetitionShare = 0.6;

// The text with everything inside () and [] removed; the two depths are counted independently.
std::string outside_brackets(std::string_view text) {
  std::string out;
  int parens = 0, brackets = 0;
  for (char c : text) {  // the four bracket characters are ASCII, so bytes suffice
    switch (c) {
      case '(': ++parens; break;
      case ')':
        if (parens > 0) --parens;
        break;
      case '[': ++brackets; break;
      case ']':
        if (brackets > 0) --brackets;
        break;
      default:
        if (parens == 0 && brackets == 0) out += c;
    }
  }
  return out;
}

}  // namespace

bool is_hallucination(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return true;

  // "[Musik]" or "(Applaus) [Lachen]" leave only white space outside the brackets. An unclosed
  // opener hides everything after it.
  if (utf8::trim(outside_brackets(trimmed)).empty()) return true;

  const auto words = whisper_text::split_white_space(trimmed);
  if (words.size() < kMinWordsForRepetition) return false;

  std::unordered_map<std::string, size_t> counts;
  size_t most = 0;
  for (std::string_view w : words) most = std::max(most, ++counts[whisper_text::to_lower(w)]);
  // The share must be strictly greater: ten words with seven alike give 0.7 and true, while six
  // alike give 0.6 and false.
  return static_cast<double>(most) / static_cast<double>(words.size()) > kRepetitionShare;
}

}  // namespace quillmar
