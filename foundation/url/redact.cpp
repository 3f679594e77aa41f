#include "url/redact.hpp"

#include "url/url.hpp"

namespace quillmar::url {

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

// By the WHATWG reading, which every decision about a page's address uses: what it takes for user
// info, query or fragment is dropped. Where an RFC 3986 reader sees credentials in what this one
// calls the path ("http:user:pass@host"), this one finds the authority too, so nothing is kept that
// either reading calls a secret.
std::string redact_url_strict(const std::string& url) {
  auto parsed = Url::parse(url);
  return parsed ? parsed.value().without_query_and_fragment() : "<invalid URL>";
}

// The parsed record without the parts that carry secrets, serialised again.
std::string Url::without_query_and_fragment() const {
  Url reduced = *this;
  reduced.username_.clear();
  reduced.password_.clear();
  reduced.query_.reset();
  reduced.fragment_.reset();
  reduced.serialize();
  return reduced.href_;
}

}  // namespace quillmar::url
