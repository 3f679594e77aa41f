/*
 * Turns address text into a Url record with a byte-at-a-time state machine modelled on the WHATWG
 * basic URL parser, and writes the record back out as href. Url::parse trims and cleans the input,
 * then hands it to a Parser. The Parser walks pointer_ over the bytes, gathers text in a local
 * buffer and switches states. Path segments collect in Parser::path_ and are joined into
 * Url::path_ only after the loop, unless the path is opaque. A base URL, when given, supplies the
 * scheme, authority, path and query that a relative input leaves out. Url::serialize rebuilds
 * href_ from the parts, and run() and without_query_and_fragment() both call it after changing
 * them.
 */
#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "common/utf8.hpp"
#include "url/url_internal.hpp"

namespace quillmar::url {
namespace {

using namespace detail;

// One entry per special scheme with its default port. file has none, so default_port gives nullopt
// for it, just as for any non-special scheme.
struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};
constexpr std::array<SpecialScheme, 6> kSpecial{
    {{"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

bool special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.name == scheme) return true;
  }
  return false;
}

// Accepts a letter followed by ':' or '|', e.g. "C|". The normalised form below accepts only ':';
// the path state rewrites '|' to ':' in a file URL's first segment.
bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// Accepts a drive letter that is the whole text or is followed by '/', '\\', '?' or '#': "C:/x"
// qualifies, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ASCII-only case folding through lower, so "%2E" matches "%2e".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
// Dot segments are recognised in raw or percent-encoded form, case-insensitively: ".%2E" counts as
// "..", while "%2e%2" counts as neither.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// An exact, case-sensitive match. The parser lower-cases schemes, so "HTTP:" input already arrives
// here as "http".
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.name == scheme) return s.port;
  }
  return std::nullopt;
}

// Decodes byte by byte without any UTF-8 check. The bound i + 2 < size ensures two bytes follow
// '%', so "%4" at the end and "%zz" are copied unchanged. Example: "a%2Fb" gives "a/b".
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

// run() starts from the fields' initial values and leaves them changed, so each parse uses a fresh
// Parser, as Url::parse does.
class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}
  Result<Url> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  // Bytes come back as 0..255, so a byte such as 0xFF cannot equal kEof (-1). Any position outside
  // the input, including -1, reads as kEof.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<size_t>(i) < in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  // Gives the text after the current byte; from_pointer() below includes the current byte. Both
  // give an empty view at or past the end.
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
  // Path segments, already percent-encoded and without slashes. run() joins them as "/a/b" after
  // the loop and ignores them for an opaque path.
  std::vector<std::string> path_;
  // Signed because states step back one byte to re-read it, which from position 0 gives -1; the
  // loop's increment then brings it back to 0.
  std::ptrdiff_t pointer_ = 0;
  // The port digits read so far, as a number, so the range check can happen digit by digit.
  unsigned long port_value_ = 0;
};

// Splits the base's serialised path at '/': "/a/b" gives ["a", "b"], "/" gives [""], and an opaque
// base path gives no segments.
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

// Each pass reads the byte at pointer_ (kEof past the end), handles it in the current state and
// then advances. A state that does "--pointer_" hands the same byte on to its next state.
Result<Url> Parser::run() {
  State state = State::scheme_start;
  std::string buffer;
  // at_sign_seen and password_token_seen carry the user info across several '@'. inside_brackets
  // keeps a ':' inside an IPv6 "[...]" from starting the port.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  for (;;) {
    const int c = at(pointer_);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          // With no leading letter, the first byte is read again as the start of a relative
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
            // Anything else after the colon, e.g. "mailto:a@b", becomes an opaque path kept as one
            // string.
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all ("a b", or "foo" with no colon): the buffer is emptied and the
          // parse restarts at byte 0, which is -1 plus the loop's increment.
          buffer.clear();
          state = State::no_scheme;
          pointer_ = -1;
        }
        break;

      case State::no_scheme:
        // With an opaque-path base, only a fragment-only reference such as "#x" resolves; it
        // copies the base without the base's fragment.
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
        // Only "//" switches to an authority; "http:/x" or "http:x" resolves against the base.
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

      case State::relative:
        url_.scheme_ = base_->scheme_;
        // A leading slash replaces the base path. Otherwise the base's authority, path and query
        // are copied and then trimmed: "?q" keeps the path and swaps the query, "#f" keeps both,
        // and "c" against "/a/b" drops "b", which gives "/a/c".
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
        // After one slash, a second one ('\\' too for special schemes) starts an authority; "/p"
        // keeps the base's authority with a new path.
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

      // Also turns "http:example.com" into an authority, because the ignore state below does not
      // require any slash.
      case State::special_authority_slashes:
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
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url_.password_ : url_.username_, b, userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return err("empty host");
          pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // A ':' outside brackets ends the host, so "[::1]:8080" splits only after ']'.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return err("empty host");
          // Non-special schemes get an opaque host from parse_host; special schemes get a domain
          // or an IP address.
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
            url_.host_ = host.value() == "localhost" ? std::string() : std::move(host).value();
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        // For special schemes, one leading '/' or '\\' is consumed here and the path state
        // collects the rest. A non-special path may go straight to a query or fragment.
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
          // At the end of a segment, ".." removes the previous segment and "." adds nothing. When
          // either is the last segment, an empty segment keeps the trailing slash: "/a/b/.." gives
          // "/a/", and "/a/./b" gives "/a/b".
          if (double_dot(buffer)) {
            shorten_path();
            if (!slash) path_.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            path_.emplace_back();
          } else if (!single_dot(buffer)) {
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
          // '%' is not in path_set, so a literal "%2e" in the input survives here, and the dot
          // checks above look for it.
          encode_into(buffer, static_cast<unsigned char>(c), path_set);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url_.query_ = "";
          state = State::query;
        } else if (c == '#') {
          url_.fragment_ = "";
          state = State::fragment;
        } else if (c == ' ') {
          // A space directly before '?' or '#' is written as "%20"; any other space stays literal,
          // so "a ?x" gives the path "a%20".
          const auto rest = remaining();
          url_.path_ += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          encode_into(url_.path_, static_cast<unsigned char>(c), c0_control_set);
        }
        break;

      case State::query:
        // The raw query is collected first and encoded once it ends; special schemes also encode
        // '\''.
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
        // Fragment bytes are encoded one at a time until the end, and a '#' inside the fragment is
        // kept.
        if (c != kEof) encode_into(*url_.fragment_, static_cast<unsigned char>(c), fragment_set);
        break;
    }
    // The loop stops only after the end has been handled with pointer_ at the input's size. A
    // state that just stepped back, or a pointer_ of -1, keeps it going.
    if (at(pointer_) == kEof && pointer_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    ++pointer_;
  }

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
  Parser parser(utf8::sanitize_bytewise(cleaned), base);
  return parser.run();
}

void Url::serialize() {
  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    // User info is written only with a host, and a username without a password gets no colon.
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

}  // namespace quillmar::url
