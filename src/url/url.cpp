/*
 * Parses URL text into Url objects with a character-by-character state machine after the URL
 * standard's basic parser, then serialises the parts into href_. Url::parse trims and strips the
 * input, replaces invalid UTF-8 and hands it to Parser::run, which moves pointer_ through the
 * string from state to state, often stepping back one character so the next state reads it again.
 * Path segments collect in Parser::path_ and are joined into the Url's path only after the loop
 * ends. Hosts go through parse_host, which chooses IPv6, opaque-host, IDNA and IPv4 handling.
 * Percent-encode sets are predicates passed to encode and encode_into.
 */
#include "url/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace quillmar::url {
namespace {

// Every character reader returns this for an index outside the input, so states test for the end
// with the same int they compare characters against.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Only meaningful after is_hex has accepted c: letters are folded to lower case, so 'B' and 'b'
// both give 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

// Percent-encode sets, applied byte by byte: every set holds all non-ASCII code points, so
// encoding each UTF-8 byte is the same as encoding the code point.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool fragment_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// The range '[' to '^' adds '[', '\\', ']' and '^'. Each set builds on another, so userinfo
// encodes everything path encodes, and path everything query encodes.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// A byte in the set is written as '%' and two upper-case hex digits, any other byte as itself; a
// space under query_set becomes "%20" (0x20 >> 4 is 2, 0x20 & 15 is 0).
void encode_into(std::string& out, unsigned char c, bool (*set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view in, bool (*set)(unsigned char)) {
  std::string out;
  for (unsigned char c : in) encode_into(out, c, set);
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Domains also reject every C0 control, '%' and DEL. This runs after percent-decoding and IDNA
// mapping, so a '%' that was not followed by two hex digits fails here.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Invalid UTF-8 becomes U+FFFD, as a page's string would carry it.
std::string sanitize_utf8(std::string_view in) {
  // Output is at most three times longer than the input, since only a single byte is ever replaced
  // by the three-byte U+FFFD.
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF, and stray continuation bytes 0x80 to 0xBF, leave len
    // at 0 and are replaced.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    }
    // A sequence cut off by the end of the input fails here before any of its bytes is read.
    bool ok = len != 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Rejects overlong three- and four-byte forms, surrogates and values above U+10FFFF; two-byte
    // forms cannot be overlong because 0xC0 and 0xC1 never get a length. E0 80 80 decodes to 0,
    // below 0x800, and is rejected.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
      ok = false;
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Only the lead byte is consumed, so the bytes after it are judged again on their own: E2 28
      // gives U+FFFD followed by '('.
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};
// The six special schemes with their default ports; file has none, so default_port gives nullopt
// for it as for any non-special scheme.
constexpr std::array<SpecialScheme, 6> kSpecial{{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

bool special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.name == scheme) return true;
  }
  return false;
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// True for "c:", "c|/x" and "C:?q", false for "c:x" or "c".
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
// Percent-encoded dots count as dots in any case, so "a/%2E%2E/b" removes "a" just as "a/../b"
// does.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// One part of a dotted IPv4 text: decimal, octal ("0" prefix) or hex ("0x").
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  // An empty part fails, but a prefix with nothing after it is zero: "0x" and "00" both give 0.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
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

// Always returns at least one part, and empty parts are kept: "a..b." gives "a", "", "b", "".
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

// One trailing dot is ignored, so "example.1." ends in a number. The last part counts when it is
// all decimal digits or reads as an IPv4 number, as "0x1f" does and "com" does not.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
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
  return ipv4_number(last).has_value();
}

// Up to four parts; every part but the last must fit a byte, and the last fills all remaining
// bytes.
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
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return err("invalid IPv4 address");
  }
  // The limit is 256 to the power of five minus the count: a single part may use all 32 bits, four
  // parts leave one byte for the last. With "1.65536" the limit is 2^24, and the result is
  // 1.1.0.0.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  // Writes the 32-bit value as four decimal bytes, most significant first.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 255);
    if (shift != 0) out += '.';
  }
  return out;
}

// Reads up to eight 16-bit pieces. compress records the piece index where "::" stood, and the
// pieces read after it are moved to the end once the input is used up.
Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  const auto fail = [] { return err("invalid IPv6 address"); };

  // A leading ':' is only valid as "::", which already reserves piece 0 as zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return fail();
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece; a fifth is then neither ':', '.' nor the end and fails
    // below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // An embedded IPv4 tail: rewind over the digits just read and parse them again as decimal. It
    // fills two pieces, so it may start at piece 6 at the latest.
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= length;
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
      // A single ':' at the very end, after a piece, fails.
      if (at(p) == kEof) return fail();
    } else if (at(p) != kEof) {
      return fail();
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // "1::2" ends with compress 2 and piece_index 3, the "::" having reserved one zero piece, so
    // one swap moves the 2 from slot 2 to slot 7, giving 1:0:0:0:0:0:0:2.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  // Finds the first longest zero run; best_len starts at 1 so a single zero piece is never
  // compressed, and 1:0:2:3:4:5:6:7 keeps its 0.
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
  // ignore0 skips the rest of the compressed run; pieces are printed in lower-case hex without
  // leading zeros.
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // At index 0 both colons are written here; elsewhere the preceding piece already added one
      // ':', so "1::" comes out as "[1::]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Looks for a label beginning "xn--" in any case, so that domain_to_ascii sends such labels
// through ICU instead of only lower-casing them.
bool has_ace_label(std::string_view domain) {
  // The condition allows start to equal the size, so a trailing empty label is examined; the loop
  // ends when start passes it.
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
  const bool ascii_only =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII without such labels takes a shortcut: it is lower-cased and ICU is not called.
  if (ascii_only && !has_ace_label(domain)) {
    std::string out = domain;
    for (char& c : out) c = lower(c);
    return out;
  }
  // The ICU handle is opened once on first use and shared by every later call; if opening failed,
  // each call that needs ICU reports an invalid name.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  if (idna == nullptr) return err("invalid international domain name");
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Starts with four bytes per input byte plus slack, at least 256. On overflow ICU reports the
  // needed length, the buffer is resized to it and the second attempt fills it.
  std::string out(std::max<size_t>(domain.size() * 4 + 64, 256), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    // Any ICU error flag outside kIgnored, such as a bidi or ContextJ violation, rejects the name.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return err("invalid international domain name");
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return err("invalid international domain name");
}

// Bracketed text is IPv6. Hosts of non-special schemes stay opaque: checked for forbidden
// characters and C0-encoded only. Special hosts are percent-decoded, IDNA-mapped and checked, then
// read as IPv4 when the last label is numeric.
Result<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return err("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    for (unsigned char c : input) {
      if (forbidden_host_code_point(c)) return err("invalid host character");
    }
    return encode(input, c0_control_set);
  }
  // Decoding can produce invalid UTF-8, as "%ff" does; it becomes U+FFFD before IDNA sees it.
  const std::string domain = sanitize_utf8(percent_decode(input));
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

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.name == scheme) return s.port;
  }
  return std::nullopt;
}

// A '%' not followed by two hex digits is kept as it is, so "%zz" and a trailing "%4" pass through
// unchanged, while "%41" becomes 'A'.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() + 0 && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// Holds the state of one parse: url_ collects the result, path_ the segments of a non-opaque path,
// and pointer_ indexes the current character; run is meant to be called once per Parser.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}
  Result<Url> run();

 private:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
    file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  // Negative and past-the-end indices read as kEof, which lets a state step back to -1 and lets
  // the loop take one step past the last character.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<size_t>(i) < in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view remaining() const {
    const auto next = static_cast<size_t>(pointer_ + 1);
    return next < in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    const auto here = static_cast<size_t>(pointer_);
    return here < in_.size() ? std::string_view(in_).substr(here) : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme_); }
  void shorten_path() {
    if (url_.scheme_ == "file" && path_.size() == 1 && normalized_windows_drive_letter(path_[0])) return;
    if (!path_.empty()) path_.pop_back();
  }
  // Reached only from states that have already checked base_ against null.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  std::vector<std::string> base_path() const;

  std::string in_;
  const Url* base_;
  Url url_;
  std::vector<std::string> path_;
  std::ptrdiff_t pointer_ = 0;
  // Accumulates the port's digits across the steps of the port state.
  unsigned long port_value_ = 0;
};

// Splits the base's serialised path back into segments: "/a/b/" gives "a", "b" and ""; an empty or
// opaque base path gives none.
std::vector<std::string> Parser::base_path() const {
  std::vector<std::string> segments;
  if (base_->opaque_path_) return segments;
  std::string_view p = base_->path_;
  while (!p.empty()) {
    p.remove_prefix(1);  // "/"
    const size_t slash = p.find('/');
    segments.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash);
  }
  return segments;
}

// Each step reads c at pointer_, lets the current state act, then advances pointer_. A state that
// wants the next state to see c again decrements pointer_ first.
Result<Url> Parser::run() {
  State state = State::scheme_start;
  std::string buffer;
  // at_sign_seen and password_token_seen span the whole authority, inside_brackets the whole host,
  // since each is seen one character at a time.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  for (;;) {
    const int c = at(pointer_);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          // No letter first: the same character is read again as the start of a relative
          // reference.
          state = State::no_scheme;
          --pointer_;
        }
        break;

      case State::scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = buffer;
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            state = State::path_or_authority;
            ++pointer_;
          } else {
            // Anything else after a non-special scheme, as in "mailto:a@b", is an opaque path.
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // A character other than ':' ends the scheme attempt; the whole input is read again
          // without a scheme, -1 becoming 0 after the increment.
          pointer_ = -1;
        }
        break;

      case State::no_scheme:
        // Without a base, or with an opaque base unless the input starts with '#', a relative
        // input fails.
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return err("relative URL without a base");
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = "";
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          --pointer_;
        } else {
          state = State::file;
          --pointer_;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state = State::relative;
          --pointer_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer_;
        }
        break;

      // Takes the base's scheme and, unless the input starts with a slash, its authority, path and
      // query. A path drops the base's last segment before appending, '?' replaces only the query,
      // and '#' keeps the query.
      case State::relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          path_ = base_path();
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::path;
            --pointer_;
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          --pointer_;
        }
        break;

      case State::special_authority_slashes:
        // Slashes are optional for special schemes: "http:example.com" still reaches the authority
        // state.
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer_;
        }
        break;

      case State::authority:
        // Each '@' flushes the buffer into user info, and a later '@' turns the earlier one into
        // "%40": "a@b@c" gives username "a%40b" and host "c".
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first ':' across all user info splits username from password; later colons
            // are encoded into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url_.password_ : url_.username_, b, userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return err("empty host");
          // Rewinds to the first buffered character so the host state reads it again; without an
          // '@' the whole authority is the host.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // A ':' inside brackets belongs to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return err("empty host");
          auto host = parse_host(buffer, !special());
          if (!host) return err(host.error());
          url_.host_ = std::move(host).value();
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer_;
          if (special() && buffer.empty()) return err("empty host");
          auto host = parse_host(buffer, !special());
          if (!host) return err(host.error());
          url_.host_ = std::move(host).value();
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          // Anything above 65535 fails either way; stop before the number overflows.
          if (port_value_ = port_value_ * 10 + static_cast<unsigned long>(c - '0'); port_value_ > 65535) {
            return err("invalid port number");
          }
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            const auto port = static_cast<std::uint16_t>(port_value_);
            url_.port_ = default_port(url_.scheme_) == port ? std::nullopt : std::optional<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --pointer_;
        } else {
          return err("invalid port number");
        }
        break;

      case State::file:
        // A file URL always has a host, possibly empty. Without a slash it resolves against a file
        // base, where a path starting with a drive letter replaces the base path instead of
        // extending it.
        url_.scheme_ = "file";
        url_.host_ = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          path_ = base_path();
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              path_.clear();
            }
            state = State::path;
            --pointer_;
          }
        } else {
          state = State::path;
          --pointer_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            const auto base_segments = base_path();
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_segments.empty() &&
                normalized_windows_drive_letter(base_segments[0])) {
              path_.push_back(base_segments[0]);
            }
          }
          state = State::path;
          --pointer_;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (windows_drive_letter(buffer)) {
            state = State::path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url_.host_ = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return err(host.error());
            // "localhost" becomes the empty host.
            url_.host_ = host.value() == "localhost" ? std::string() : std::move(host).value();
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --pointer_;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." removes the previous segment and "." is dropped. Either one at the path's end, or
          // before '?' or '#', leaves an empty segment, so "a/b/.." serialises as "/a/".
          if (double_dot(buffer)) {
            shorten_path();
            if (!slash) path_.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            path_.emplace_back();
          } else if (!single_dot(buffer)) {
            // The first segment of a file path gets its drive letter normalised, "C|" to "C:".
            if (url_.scheme_ == "file" && path_.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = "";
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          }
        } else {
          encode_into(buffer, static_cast<unsigned char>(c), path_set);
        }
        break;
      }

      // Opaque paths are kept almost verbatim, with only C0 controls and non-ASCII bytes encoded;
      // a space stays literal unless '?' or '#' directly follows it.
      case State::opaque_path:
        if (c == '?') {
          url_.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::fragment;
        } else if (c == ' ') {
          const auto rest = remaining();
          url_.path_ += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          encode_into(url_.path_, static_cast<unsigned char>(c), c0_control_set);
        }
        break;

      case State::query:
        // The query is buffered and encoded at once; special schemes also encode the apostrophe.
        if (c == '#' || c == kEof) {
          *url_.query_ += encode(buffer, special() ? special_query_set : query_set);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != kEof) encode_into(*url_.fragment_, static_cast<unsigned char>(c), fragment_set);
        break;
    }
    // Stops once a state has handled the end-of-input position. A state that stepped back from
    // there makes at() read a real character again, so the loop goes on.
    if (at(pointer_) == kEof && pointer_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    ++pointer_;
  }

  // Joins path_ with one leading slash per segment: no segments give an empty path, one empty
  // segment gives "/".
  if (!url_.opaque_path_) {
    url_.path_.clear();
    for (const auto& segment : path_) {
      url_.path_ += '/';
      url_.path_ += segment;
    }
  }
  url_.serialize();
  return std::move(url_);
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and every tab and newline.
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string cleaned;
  cleaned.reserve(end - begin);
  for (char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // Invalid UTF-8 is replaced first, so no state ever sees a malformed sequence.
  Parser parser(sanitize_utf8(cleaned), base);
  return parser.run();
}

// Rebuilds href_ from the parts: user info only when a username or password is set, and a port
// only when port_ holds one.
void Url::serialize() {
  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += "@";
    }
    href_ += *host_;
    if (port_) href_ += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    href_ += "/.";  // keeps "//" in the path from reading as an authority
  }
  href_ += path_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

bool Url::is_special() const { return special_scheme(scheme_); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path_);
    if (inner && (inner.value().scheme_ == "http" || inner.value().scheme_ == "https")) return inner.value().origin();
    return "null";
  }
  if (scheme_ == "file" || !is_special() || !host_) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// Serialises a copy without user info, query or fragment; this object is left unchanged.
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
