#pragma once
// Addresses as messages and logs may show them: no user info, query or fragment, since those carry
// passwords and tokens. Url::without_query_and_fragment() (url.hpp) is the same for a parsed URL and
// lives in redact.cpp beside it.
#include <string>
#include <string_view>

namespace quillmar::url {

// Reads the text as a WHATWG URL (url.hpp), the reading every decision about an address uses, and
// gives Url::without_query_and_fragment(); text that is not a URL gives "<invalid URL>", as it may
// be anything a page sent.
std::string redact_url(std::string_view url);

}  // namespace quillmar::url
