#include "url/url.hpp"

#include <gtest/gtest.h>

#include "url/redact.hpp"

namespace quillmar::url {
namespace {

struct Case {
  const char* input;
  const char* base;  // nullptr: absolute
  const char* href;  // nullptr: must fail
};

// Cases in the manner of the WHATWG URL test data.
const Case kCases[] = {
    // Hand-over and ordinary web addresses.
    {"https://app.quillmar.com/auth/desktop?access_token=a&refresh_token=b", nullptr,
     "https://app.quillmar.com/auth/desktop?access_token=a&refresh_token=b"},
    {"HTTPS://App.Quillmar.COM:443/Register", nullptr, "https://app.quillmar.com/Register"},
    {"https://example.com", nullptr, "https://example.com/"},
    {"  https://example.com/\t\n ", nullptr, "https://example.com/"},
    {"ht\ttps://exa\nmple.com/a\rb", nullptr, "https://example.com/ab"},
    {"/register", nullptr, nullptr},
    {"", nullptr, nullptr},
    {"register", nullptr, nullptr},
    // Ports.
    {"http://example.com:8080/", nullptr, "http://example.com:8080/"},
    {"http://example.com:80/", nullptr, "http://example.com/"},
    {"ws://example.com:80/", nullptr, "ws://example.com/"},
    {"http://example.com:/", nullptr, "http://example.com/"},
    {"http://example.com:0080/", nullptr, "http://example.com/"},
    {"http://example.com:65535/", nullptr, "http://example.com:65535/"},
    {"http://example.com:65536/", nullptr, nullptr},
    {"http://example.com:99999999999999999999/", nullptr, nullptr},
    {"http://example.com:8a/", nullptr, nullptr},
    {"foo://h:99/", nullptr, "foo://h:99/"},
    // Credentials.
    {"http://user:pa ss@example.com/", nullptr, "http://user:pa%20ss@example.com/"},
    {"https://app.quillmar.com@evil.com/", nullptr, "https://app.quillmar.com@evil.com/"},
    {"http://example.com:8080@evil.com/", nullptr, "http://example.com:8080@evil.com/"},
    {"http://a@b@c/", nullptr, "http://a%40b@c/"},
    {"http://@www.example.com", nullptr, "http://www.example.com/"},
    {"http://user@/www.example.com", nullptr, nullptr},
    {"http://:@example.com/", nullptr, "http://example.com/"},
    {"https://evil.com\\@app.quillmar.com/", nullptr, "https://evil.com/@app.quillmar.com/"},
    // Hosts.
    {"http://ex%41mple.com/", nullptr, "http://example.com/"},
    {"http://exa mple.com/", nullptr, nullptr},
    {"http://exa<mple.com/", nullptr, nullptr},
    {"http://%zz/", nullptr, nullptr},
    {"http:///", nullptr, nullptr},
    {"http://example.com./", nullptr, "http://example.com./"},
    {"https://xn--nxasmq6b.com/", nullptr, "https://xn--nxasmq6b.com/"},
    // International domain names: UTS #46 ToASCII, non-transitional, hyphens and lengths unchecked.
    {"https://m\xc3\xbcnchen.de", nullptr, "https://xn--mnchen-3ya.de/"},
    {"http://\xe4\xbe\x8b\xe3\x81\x88.jp/", nullptr, "http://xn--r8jz45g.jp/"},
    {"https://M\xc3\x9cNCHEN.de/a?b#c", nullptr, "https://xn--mnchen-3ya.de/a?b#c"},
    {"https://m%C3%BCnchen.de/", nullptr, "https://xn--mnchen-3ya.de/"},
    {"http://fa\xc3\x9f.de/", nullptr, "http://xn--fa-hia.de/"},  // not transitional: "ß" stays
    {"http://www.foo\xe3\x80\x82"
     "bar.com/",
     nullptr, "http://www.foo.bar.com/"},                                 // ideographic full stop
    {"http://\xef\xbc\xa7\xef\xbd\x8f.com/", nullptr, "http://go.com/"},  // full-width letters
    {"http://\xef\xbc\x90\xef\xbc\xb8\xef\xbd\x83\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x92"
     "\xef\xbc\x95\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x91/",
     nullptr, "http://192.168.0.1/"},  // full-width IPv4
    {"https://-x.m\xc3\xbcnchen.de/", nullptr, "https://-x.xn--mnchen-3ya.de/"},
    {"https://XN--MNCHEN-3YA.de/", nullptr, "https://xn--mnchen-3ya.de/"},
    {"https://xn--a.com/", nullptr, nullptr},                         // invalid Punycode
    {"https://a\xd7\x90.com/", nullptr, nullptr},                     // mixed directions in one label
    {"https://a\xe2\x80\x8d.com/", nullptr, nullptr},                 // zero-width joiner out of context
    {"https://%ff.com/", nullptr, nullptr},                           // not UTF-8
    {"https://\xef\xbf\xbd.com/", nullptr, nullptr},                  // U+FFFD is disallowed
    {"https://\xc2\xad/", nullptr, nullptr},                          // soft hyphen maps to nothing: empty host
    {"foo://m\xc3\xbcnchen.de/", nullptr, "foo://m%C3%BCnchen.de/"},  // opaque host: no IDNA
    {"foo://Ex%41mple/", nullptr, "foo://Ex%41mple/"},
    {"foo://exa mple/", nullptr, nullptr},
    {"foo://", nullptr, "foo://"},
    // IPv4.
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://999999999/", nullptr, "http://59.154.201.255/"},
    {"http://4294967295/", nullptr, "http://255.255.255.255/"},
    {"http://4294967296/", nullptr, nullptr},
    {"http://0300.0250.0.01/", nullptr, "http://192.168.0.1/"},
    {"http://192.168.0.257/", nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
    {"http://foo.09/", nullptr, nullptr},
    {"http://foo.0x4/", nullptr, nullptr},
    {"http://1.2.3.09a/", nullptr, "http://1.2.3.09a/"},
    // IPv6.
    {"http://[::1]:8080/", nullptr, "http://[::1]:8080/"},
    {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
    {"http://[1:0::]/", nullptr, "http://[1::]/"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
    {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/"},
    {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7]/", nullptr, nullptr},
    {"http://[::1/", nullptr, nullptr},
    {"http://[::1]x/", nullptr, nullptr},
    {"http://[1::2::3]/", nullptr, nullptr},
    {"http://[::1.2.3.]/", nullptr, nullptr},
    {"http://[::01.2.3.4]/", nullptr, nullptr},
    // Paths.
    {"http://example.com/a/./b/../c", nullptr, "http://example.com/a/c"},
    {"http://example.com/%2e%2E/x/%2e", nullptr, "http://example.com/x/"},
    {"http://example.com/../../..", nullptr, "http://example.com/"},
    {"http://example.com/foo bar", nullptr, "http://example.com/foo%20bar"},
    {"http://example.com/\xc3\xa4", nullptr, "http://example.com/%C3%A4"},
    {"http://example.com/^{}`|", nullptr, "http://example.com/%5E%7B%7D%60|"},
    {"http://example.com/%41", nullptr, "http://example.com/%41"},
    {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
    {"http:example.com/", nullptr, "http://example.com/"},
    {"http:/example.com/", nullptr, "http://example.com/"},
    {"foo:/a\\b", nullptr, "foo:/a\\b"},
    {"non-spec:/.//p", nullptr, "non-spec:/.//p"},
    {"non-spec:/..//p", nullptr, "non-spec:/.//p"},
    {"foo://h/a/..", nullptr, "foo://h/"},
    {"foo://h/./..#f", nullptr, "foo://h/#f"},
    {"http://example.com/a\xff", nullptr, "http://example.com/a%EF%BF%BD"},
    // Query and fragment.
    {"http://example.com/?q=a b'\"<>", nullptr, "http://example.com/?q=a%20b%27%22%3C%3E"},
    {"foo://h/?q='", nullptr, "foo://h/?q='"},
    {"http://example.com/?", nullptr, "http://example.com/?"},
    {"http://example.com/#a b`<", nullptr, "http://example.com/#a%20b%60%3C"},
    {"http://example.com/?a#b#c", nullptr, "http://example.com/?a#b#c"},
    // Opaque paths.
    {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
    {"mailto:a@b.c", nullptr, "mailto:a@b.c"},
    {"data:text/plain,a b", nullptr, "data:text/plain,a b"},
    {"sc:\x01\x7f", nullptr, "sc:%01%7F"},
    // File URLs.
    {"file:///tmp/x", nullptr, "file:///tmp/x"},
    {"file://localhost/etc", nullptr, "file:///etc"},
    {"file:c:\\foo\\bar", nullptr, "file:///c:/foo/bar"},
    {"file:///C|/x", nullptr, "file:///C:/x"},
    {"file://host/share", nullptr, "file://host/share"},
    {"file:/tmp/../..", nullptr, "file:///"},
    // Relative references.
    {"../x", "http://example.com/a/b?c#d", "http://example.com/x"},
    {"?q", "http://example.com/a/b?c#d", "http://example.com/a/b?q"},
    {"#f", "http://example.com/a/b?c#d", "http://example.com/a/b?c#f"},
    {"", "http://example.com/a/b?c#d", "http://example.com/a/b?c"},
    {"//other.org/p", "http://example.com/a/b", "http://other.org/p"},
    {"/abs", "http://u:p@example.com:81/a/b", "http://u:p@example.com:81/abs"},
    {"\\x", "http://example.com/a/b", "http://example.com/x"},
    {"http:rel", "http://example.com/a/b", "http://example.com/a/rel"},
    {"https:foo", "http://example.com/a/b", "https://foo/"},
    {"x", "mailto:a@b", nullptr},
    {"#frag", "mailto:a@b", "mailto:a@b#frag"},
    {"y", "file:///tmp/x", "file:///tmp/y"},
    {"C|/x", "file:///c:/a", "file:///C:/x"},
    {"/x", "file:///c:/a", "file:///c:/x"},
};

TEST(UrlParse, MatchesTheStandardsResults) {
  for (const Case& c : kCases) {
    std::optional<Url> base;
    if (c.base != nullptr) {
      auto parsed_base = Url::parse(c.base);
      ASSERT_TRUE(parsed_base.ok()) << c.base;
      base = parsed_base.value();
    }
    auto parsed = Url::parse(c.input, base ? &*base : nullptr);
    if (c.href == nullptr) {
      EXPECT_FALSE(parsed.ok()) << "'" << c.input << "' parsed as " << (parsed ? parsed.value().href() : "");
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << "'" << c.input << "': " << parsed.error();
    EXPECT_EQ(parsed.value().href(), c.href) << c.input;
    // The serialisation is a fixed point.
    auto again = Url::parse(parsed.value().href());
    ASSERT_TRUE(again.ok()) << c.href;
    EXPECT_EQ(again.value().href(), c.href);
  }
}

TEST(UrlParse, RelativeTextWithoutBaseIsDescribed) {
  auto parsed = Url::parse("/register");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), "relative URL without a base");
  EXPECT_EQ(Url::parse("").error(), "relative URL without a base");
  EXPECT_EQ(Url::parse("http://h:70000/").error(), "invalid port number");
}

TEST(UrlParse, Components) {
  auto parsed = Url::parse("https://u:p@App.Quillmar.com:8443/auth/desktop?access_token=a#top");
  ASSERT_TRUE(parsed.ok());
  const Url& u = parsed.value();
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "u");
  EXPECT_EQ(u.password(), "p");
  EXPECT_EQ(u.host(), "app.quillmar.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/auth/desktop");
  EXPECT_EQ(u.query(), "access_token=a");
  EXPECT_EQ(u.fragment(), "top");
  EXPECT_TRUE(u.is_special());
  EXPECT_FALSE(u.has_opaque_path());

  auto plain = Url::parse("https://example.com/");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().port(), std::nullopt);
  EXPECT_EQ(plain.value().query(), std::nullopt);
  EXPECT_EQ(plain.value().fragment(), std::nullopt);

  auto script = Url::parse("javascript:alert(1)");
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script.value().host(), std::nullopt);
  EXPECT_TRUE(script.value().has_opaque_path());
  EXPECT_EQ(script.value().path(), "alert(1)");
  EXPECT_FALSE(script.value().is_special());
}

TEST(UrlParse, Origin) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.quillmar.com/auth/desktop", "https://app.quillmar.com"},
      {"https://app.quillmar.com:443/", "https://app.quillmar.com"},
      {"https://u:p@app.quillmar.com:8443/x?y#z", "https://app.quillmar.com:8443"},
      {"http://[::1]:80/", "http://[::1]"},
      {"blob:https://a.com/1234", "https://a.com"},
      {"blob:ftp://a.com/1234", "null"},
      {"file:///tmp/x", "null"},
      {"foo://h/", "null"},
      {"javascript:alert(1)", "null"},
  };
  for (const auto& [input, origin] : cases) {
    auto parsed = Url::parse(input);
    ASSERT_TRUE(parsed.ok()) << input;
    EXPECT_EQ(parsed.value().origin(), origin) << input;
  }
}

TEST(UrlParse, WithoutQueryAndFragmentDropsEverySecret) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.quillmar.com/auth/desktop?access_token=secret&refresh_token=other#x",
       "https://app.quillmar.com/auth/desktop"},
      {"https://user:pw@example.com:8443/p?q", "https://example.com:8443/p"},
      {"https://example.com/#only-fragment", "https://example.com/"},
      {"https://example.com/?#", "https://example.com/"},
      {"mailto:a@b?subject=x", "mailto:a@b"},
  };
  for (const auto& [input, reduced] : cases) {
    auto parsed = Url::parse(input);
    ASSERT_TRUE(parsed.ok()) << input;
    EXPECT_EQ(parsed.value().without_query_and_fragment(), reduced);
  }
}

// What the logs and messages show of an address, whoever built it (a page, the settings, libcurl).
TEST(RedactUrl, LosesCredentialsQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.quillmar.com/auth/desktop?access_token=a&refresh_token=b#frag",
       "https://app.quillmar.com/auth/desktop"},
      {"https://user:secret@host.example:8443/p?q=1", "https://host.example:8443/p"},
      {"https://user:pw@host:8/a/b?x=1#f", "https://host:8/a/b"},
      {"http://127.0.0.1:1234/x", "http://127.0.0.1:1234/x"},
      {"https://host?q", "https://host/"},
      // Credentials where an RFC 3986 reader sees a path.
      {"http:user:secret@host.example/p", "http://host.example/p"},
      {"https:\\\\user:secret@host.example/p", "https://host.example/p"},
      {"https://user:se\tcret@host.example/", "https://host.example/"},
      {"https://a@b:secret@host.example/", "https://host.example/"},
      {"::", "<invalid URL>"},
      {"", "<invalid URL>"},
  };
  for (const auto& [input, logged] : cases) EXPECT_EQ(redact_url(input), logged) << input;
}

TEST(PercentDecode, DecodesOnlyWellFormedEscapes) {
  EXPECT_EQ(percent_decode("%41%2f%2F"), "A//");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%C3%A4"), "\xc3\xa4");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace quillmar::url
