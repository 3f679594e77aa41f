#pragma once
// What the URL parser's state machine (url.cpp) and its host parser (host.cpp) share.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmar::url::detail {

inline constexpr int kEof = -1;

inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

// Percent-encode sets, applied byte by byte: every set holds all non-ASCII code points, so
// encoding each UTF-8 byte is the same as encoding the code point.
inline bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
inline bool fragment_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
inline bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
inline bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
inline bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
inline bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

inline void encode_into(std::string& out, unsigned char c, bool (*set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

inline std::string encode(std::string_view in, bool (*set)(unsigned char)) {
  std::string out;
  for (unsigned char c : in) encode_into(out, c, set);
  return out;
}

// The standard's host parser: "[...]" as IPv6, an opaque host for non-special schemes, otherwise a
// domain mapped to ASCII (IDNA) that may turn out to be an IPv4 address. Serialised as in href.
Result<std::string> parse_host(std::string_view input, bool not_special);

}  // namespace quillmar::url::detail
