#include "url/redact.hpp"

#include "url/url.hpp"

namespace quillmar::url {

// By the WHATWG reading, which every decision about a page's address uses: what it takes for user
// info, query or fragment is dropped. Where an RFC 3986 reader sees credentials in what this one
// calls the path ("http:user:pass@host"), this one finds the authority too, so nothing is kept that
// either reading calls a secret.
std::string redact_url(std::string_view url) {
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
