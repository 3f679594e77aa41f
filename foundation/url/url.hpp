#pragma once
// A URL parser after the WHATWG URL Standard (basic URL parser, no state override).
// Hosts: domains go through UTS #46 ToASCII with the standard's flags (ICU), so "münchen.de"
// becomes "xn--mnchen-3ya.de"; plain ASCII domains are only lower-cased.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmar::url {

class Url {
 public:
  // Parses `input` against `base` (nullptr: the input must be an absolute URL). On failure the
  // error text describes the fault, e.g. "relative URL without a base".
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The serialised URL (the standard's href).
  const std::string& href() const { return href_; }

  // Without the trailing ":" ("https").
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host ("example.com", "192.168.0.1", "[::1]"); nullopt when the URL has none.
  const std::optional<std::string>& host() const { return host_; }
  // The explicit port; nullopt when absent or the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path ("/a/b"; an opaque path as it is: "alert(1)" for "javascript:alert(1)").
  const std::string& path() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }
  // Without the leading "?" / "#"; nullopt when absent (an empty "?" gives "").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool is_special() const;
  // The ASCII serialisation of the origin: "https://example.com:8443"; "null" for opaque origins.
  std::string origin() const;
  // Scheme, host, port and path only (no credentials, query or fragment): safe to log (redact.cpp).
  std::string without_query_and_fragment() const;

 private:
  friend class Parser;
  void serialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-decodes bytes ("%41" -> "A"); a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace quillmar::url
