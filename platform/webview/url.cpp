// URL readings for the framework's decisions, and random tokens. Every scheme, host and origin is
// read by the WHATWG parser (url/url.hpp), the one that admission and the grants use and the one
// WebKit follows, so no address is one thing to a check and another to the page.
#include <sys/random.h>

#include <cstdio>

#include "platform/webview/internal.hpp"
#include "url/url.hpp"

namespace quillmar::platform::webview {

std::optional<std::string> packaged_path(const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  const url::Url& u = parsed.value();
  // The packaged origin is kLocalOrigin exactly: the host of a non-special scheme keeps its case.
  if (u.scheme() != kPageScheme || u.host() != "localhost" || u.port() || u.has_opaque_path()) return std::nullopt;
  return url::percent_decode(u.path());
}

bool is_local_url(const std::string& text) { return packaged_path(text).has_value(); }

std::string origin_of(const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed || !parsed.value().host() || parsed.value().host()->empty()) return "";
  const url::Url& u = parsed.value();
  if (u.is_special()) {
    const std::string origin = u.origin();
    return origin == "null" ? "" : origin;
  }
  // Our own scheme (and any other with a host) by the same tuple the special schemes use.
  std::string origin = u.scheme() + "://" + *u.host();
  if (u.port()) origin += ":" + std::to_string(*u.port());
  return origin;
}

std::optional<std::string> host_of(const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed || !parsed.value().host() || parsed.value().host()->empty()) return std::nullopt;
  std::string host = *parsed.value().host();
  // WebKit and libsoup name an IPv6 host without its brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::optional<std::string> url_to_open(const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  const url::Url& u = parsed.value();
  if (u.scheme() == "http" || u.scheme() == "https" || u.scheme() == "mailto" || u.scheme() == "tel") return u.href();
  return std::nullopt;
}

bool has_query_or_fragment(const std::string& text) {
  auto parsed = url::Url::parse(text);
  return parsed && (parsed.value().query().has_value() || parsed.value().fragment().has_value());
}

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

}  // namespace quillmar::platform::webview
