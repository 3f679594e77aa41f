// URL helpers over GLib's GUri, and random tokens.
#include <glib.h>

#include <sys/random.h>

#include <cstdio>

#include "platform/webview/internal.hpp"

namespace quillmar::platform::webview {

std::optional<ParsedUrl> parse_url(const std::string& url) {
  GError* e = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED_PATH, &e);
  if (!uri) {
    if (e) g_error_free(e);
    return std::nullopt;
  }
  ParsedUrl p;
  p.scheme = g_uri_get_scheme(uri);
  for (auto& c : p.scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (const char* host = g_uri_get_host(uri)) p.host = host;
  for (auto& c : p.host) c = static_cast<char>(g_ascii_tolower(c));  // host names compare case-insensitively
  p.port = g_uri_get_port(uri);
  // The resolver sees the percent-decoded path.
  const char* raw_path = g_uri_get_path(uri);
  if (raw_path) {
    char* decoded = g_uri_unescape_string(raw_path, nullptr);
    p.path = decoded ? decoded : raw_path;
    g_free(decoded);
  }
  g_uri_unref(uri);
  return p;
}

std::string origin_of(const std::string& url) {
  auto p = parse_url(url);
  if (!p || p->host.empty()) return "";
  std::string origin = p->scheme + "://" + p->host;
  const int def = p->scheme == "https" ? 443 : p->scheme == "http" ? 80 : -1;
  if (p->port > 0 && p->port != def) origin += ":" + std::to_string(p->port);
  return origin;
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
