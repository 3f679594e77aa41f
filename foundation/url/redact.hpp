#pragma once
// Addresses as messages and logs may show them: no user info, query or fragment, since those carry
// passwords and tokens. Url::without_query_and_fragment() (url.hpp) is the same for a parsed URL and
// lives in redact.cpp beside these.
#include <string>
#include <string_view>

namespace quillmar::url {

// Cuts the text itself, so any string gives an answer, even one that is no URL (then only a query
// or fragment is dropped): for addresses this program built or libcurl reports.
std::string redact_url(std::string_view url);

// Reads the text as a WHATWG URL (url.hpp) and gives Url::without_query_and_fragment(); text that is
// not a URL gives "<invalid URL>", as it may be anything a page sent.
std::string redact_url_strict(const std::string& url);

}  // namespace quillmar::url
