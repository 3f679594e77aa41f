#pragma once
// URL handling shared by the two navigation commands.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "url/url.hpp"

namespace quillmar {

// Scheme, host, port and path only: the hand-over URL carries session tokens in its query, and
// credentials could sit in the user-info part.
std::string loggable_url(const url::Url& url);

// The serialised URL when the text is an absolute http or https URL; else a German error text.
Result<std::string> browser_url(std::string_view text);

}  // namespace quillmar
