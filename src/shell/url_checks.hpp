#pragma once
// URL handling shared by the two navigation commands.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "url/url.hpp"

namespace quillmar {

// The serialised URL when the text is an absolute http or https URL; else a German error text.
Result<std::string> browser_url(std::string_view text);

}  // namespace quillmar
