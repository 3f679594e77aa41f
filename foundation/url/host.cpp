// Host parsing: IPv4 (with its octal and hex forms), IPv6, opaque hosts, and domains to ASCII.
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/utf8.hpp"
#include "url/url.hpp"
#include "url/url_internal.hpp"

namespace quillmar::url::detail {
namespace {

// These bytes reject an opaque host outright and are also checked, with the extras below, on a
// domain after its mapping to ASCII.
bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
bool forbidden_domain_code_point(unsigned char c) {
  // Domains also forbid C0 controls, '%' and DEL.
  return forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One part of a dotted IPv4 text: decimal, octal ("0" prefix) or hex ("0x").
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" reads as hex 31 and "017" as octal 15. "0" alone stays decimal, and "08" fails because
  // 8 is no octal digit.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  // A bare "0x" means zero.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    // Anything above 2^32 fails later; cap instead of overflowing.
    value = value > (1ull << 40) ? value : value * radix + d;
  }
  return value;
}

// Always returns at least one part: "a..b" gives "a", "", "b", and a trailing dot gives a trailing
// empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is ignored, so "1.2.3.4." still ends in a number. "" and "." do not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  // A hex or octal last label counts too ("example.0x10"). "foo.09" counts through the all-digits
  // test above and then fails in parse_ipv4.
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return err("invalid IPv4 address");
    numbers.push_back(*n);
  }
  // Every part but the last must fit one byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return err("invalid IPv4 address");
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 255);
    if (shift != 0) out += '.';
  }
  return out;
}

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  const auto fail = [] { return err("invalid IPv6 address"); };

  // A leading ':' must be part of "::", which opens the compressed run at piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return fail();
    // A ':' at the start of a piece is the second of "::", because the ':' after a piece is
    // consumed below. A second "::" fails.
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A dot means an embedded IPv4 address. The hex digits just read are rewound and read again as
    // decimal numbers.
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= length;
      // The IPv4 form needs two free pieces.
      if (piece_index > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_digit(at(p))) return fail();
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single ':' fails.
      if (at(p) == kEof) return fail();
    } else if (at(p) != kEof) {
      return fail();
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces after the compression point to the end. "1::2" leaves 1 at index 0 and 2 at
  // index 2 with compress 2; one swap moves the 2 to index 7.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" exactly eight pieces are required.
    return fail();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // Zeros of the shortened run are skipped until the first non-zero piece.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // Only at index 0 are both colons written here; elsewhere the previous piece already wrote
      // one. [1,0,0,0,0,0,0,2] gives "[1::2]", and [1,0,...,0] gives "[1::]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    // Lowercase hex without leading zeros; a zero piece gives "0".
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool has_ace_label(std::string_view domain) {
  // Running to start == size also checks the empty label after a trailing dot. The "xn" match
  // ignores case.
  for (size_t start = 0; start <= domain.size();) {
    const size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
      return true;
    start = dot + 1;
  }
  return false;
}

// The standard's "domain to ASCII" (not strict): UTS #46 ToASCII with CheckHyphens and
// VerifyDnsLength off, which ICU cannot switch off, so their errors are ignored instead.
Result<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii_only = std::all_of(domain.begin(), domain.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII without an "xn--" label is only lowercased, without ICU; parse_host still checks
  // the characters afterwards.
  if (ascii_only && !has_ace_label(domain)) {
    std::string out = domain;
    for (char& c : out) c = lower(c);
    return out;
  }
  // Opened once for the process. If opening fails, the null is kept, and every domain that needs
  // ICU fails.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  if (idna == nullptr) return err("invalid international domain name");
  // These errors come from checks that are switched off here, so they are masked out.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Starts at four bytes per input byte plus 64, and at least 256 bytes.
  std::string out(std::max<size_t>(domain.size() * 4 + 64, 256), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs; the buffer is resized once and the call
    // repeated.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return err("invalid international domain name");
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return err("invalid international domain name");
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool not_special) {
  // A bracketed host is read as IPv6 without its brackets; a '[' without a closing ']' fails.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return err("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // An opaque host rejects forbidden bytes, then is passed through encode with the C0 control set.
  if (not_special) {
    for (unsigned char c : input) {
      if (forbidden_host_code_point(c)) return err("invalid host character");
    }
    return encode(input, c0_control_set);
  }
  // Percent escapes are decoded first, and each byte that is not valid UTF-8 becomes its own
  // U+FFFD before the ASCII mapping.
  const std::string domain = utf8::sanitize_bytewise(percent_decode(input));
  auto mapped = domain_to_ascii(domain);
  if (!mapped) return Error{mapped.error()};
  const std::string& ascii = mapped.value();
  if (ascii.empty()) return err("empty host");
  for (unsigned char c : ascii) {
    if (forbidden_domain_code_point(c)) return err("invalid domain character");
  }
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

}  // namespace quillmar::url::detail
