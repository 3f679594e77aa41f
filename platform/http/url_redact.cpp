/*
 * Strips the query, fragment and any user info from a URL before it is shown in a message or log,
 * keeping the scheme, host, port and path.
 */
#include "platform/http/http_client.hpp"

namespace quillmar::platform::http {

// Queries and user info can carry tokens; messages and logs show neither.
std::string redact_url(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  const size_t scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::string(rest);
  const size_t authority_begin = scheme_end + 3;
  const size_t authority_end = rest.find('/', authority_begin);
  std::string_view authority = rest.substr(authority_begin, authority_end == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : authority_end - authority_begin);
  const size_t at = authority.rfind('@');
  std::string out(rest.substr(0, authority_begin));
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (authority_end != std::string_view::npos) out += rest.substr(authority_end);
  return out;
}

}  // namespace quillmar::platform::http
