// Parts of the framework that need no display: shortcut texts, URL helpers, error wording, folders.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/test_env.hpp"
#include "config/file_scope.hpp"
#include "platform/webview/internal.hpp"
#include "platform/webview/x11_shortcuts.hpp"

namespace wv = quillmar::platform::webview;

// The cases show that Command and cmd are read as Super and Option as Alt. A single letter is
// upper-cased, spaces around "+" are ignored, and a bare key needs no modifier.
TEST(WebviewShortcut, ParsesModifiersAndKey) {
  struct Case {
    const char* text;
    unsigned modifiers;
    const char* key;
  } cases[] = {
      {"Super+Shift+R", wv::kSuper | wv::kShift, "R"}, {"Command+Shift+R", wv::kSuper | wv::kShift, "R"},
      {"cmd+shift+r", wv::kSuper | wv::kShift, "R"},   {"Ctrl+Alt+F5", wv::kControl | wv::kAlt, "F5"},
      {"Option + space", wv::kAlt, "space"},           {"R", 0, "R"},
  };
  for (const auto& c : cases) {
    auto s = wv::Shortcut::parse(c.text);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error();
    EXPECT_EQ(s.value().modifiers, c.modifiers) << c.text;
    EXPECT_EQ(s.value().key, c.key) << c.text;
  }
  // Equality does not depend on modifier order or letter case. to_string writes Shift before
  // Super.
  EXPECT_EQ(wv::Shortcut::parse("Command+Shift+R").value(), wv::Shortcut::parse("shift+super+r").value());
  EXPECT_EQ(wv::Shortcut::parse("Super+Shift+R").value().to_string(), "Shift+Super+R");
}

TEST(WebviewShortcut, RefusesMalformedTexts) {
  // The texts cover an empty text, a trailing "+", a leading "+", an unknown modifier and an empty
  // part between two plus signs.
  for (const char* text : {"", "Super+", "+R", "Hyper+R", "Super++R"})
    EXPECT_FALSE(wv::Shortcut::parse(text).ok()) << text;
}

// An origin is the lower-cased scheme and host, with port 443 dropped for https, other ports kept,
// and path and query removed. Addresses with no origin give an empty string.
TEST(WebviewUrl, OriginNamesSchemeHostAndOnlyANonDefaultPort) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://app.quillmar.com/auth/desktop?access_token=x", "https://app.quillmar.com"},
      {"https://app.quillmar.com:443/", "https://app.quillmar.com"},
      {"https://127.0.0.1:8443/index.html", "https://127.0.0.1:8443"},
      {"http://app.quillmar.com/", "http://app.quillmar.com"},
      {"HTTPS://App.Quillmar.com/", "https://app.quillmar.com"},
      {"quillmar://localhost/index.html", "quillmar://localhost"},
      {"about:blank", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wv::origin_of(c.url), c.origin) << c.url;
}

// Each address a check reads as the WHATWG admission does (the grants match caller URLs with
// url::Url), also where an RFC 3986 reading of the same text differs.
TEST(WebviewUrl, DecisionsReadAddressesAsAdmissionDoes) {
  const struct {
    const char* url;
    const char* origin;
  } origins[] = {
      {"https://app.quillmar.com\\auth/desktop", "https://app.quillmar.com"},
      {"https://app.quill\tmar.com/", "https://app.quillmar.com"},
      {"https://app.quillmar.com\n/x", "https://app.quillmar.com"},
      {"https://%61pp.quillmar.com/", "https://app.quillmar.com"},
      {"https://m\xC3\xBCnchen.example/", "https://xn--mnchen-3ya.example"},
      {"https://a@evil.example@app.quillmar.com/", "https://app.quillmar.com"},
      {"https:app.quillmar.com/x", "https://app.quillmar.com"},
      {"https:/app.quillmar.com/x", "https://app.quillmar.com"},
      {"https://0x7f.1:8443/", "https://127.0.0.1:8443"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://app.quillmar.com:99999/", ""},
      {"quillmar://LocalHost/index.html", "quillmar://LocalHost"},
  };
  for (const auto& c : origins) EXPECT_EQ(wv::origin_of(c.url), c.origin) << c.url;

  // Packaged files only for the packaged origin itself, looked up by the percent-decoded path.
  const struct {
    const char* url;
    // std::nullopt means the address is not packaged; an empty string means the packaged origin
    // with no path.
    std::optional<std::string> path;
  } packaged[] = {
      {"quillmar://localhost/assets/a%20b.js", "/assets/a b.js"},
      {"QUILLMAR://localhost/index.html", "/index.html"},
      {"quillmar://localhost", ""},
      {"quillmar://LOCALHOST/index.html", std::nullopt},
      {"quillmar://local%68ost/index.html", std::nullopt},
      {"quillmar://localhost:8080/index.html", std::nullopt},
      {"quillmar://localhost.evil/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
  };
  // A page is ours (local to the grants and admission) exactly where its files are served.
  for (const auto& c : packaged) {
    // packaged_path and is_local_url must agree on every case. The host must be exactly
    // "localhost": not upper-case, not percent-encoded, with no port and no suffix. The scheme may
    // be any case.
    EXPECT_EQ(wv::packaged_path(c.url), c.path) << c.url;
    EXPECT_EQ(wv::is_local_url(c.url), c.path.has_value()) << c.url;
  }
  // The scheme ignores case and an embedded tab, but a longer scheme, another host or a form with
  // no host is not local.
  EXPECT_TRUE(wv::is_local_url("QuillMar://localhost/index.html"));
  EXPECT_TRUE(wv::is_local_url("quill\tmar://localhost/index.html"));
  EXPECT_FALSE(wv::is_local_url("quillmar-x://localhost/index.html"));
  EXPECT_FALSE(wv::is_local_url("quillmar://evil.example/index.html"));
  EXPECT_FALSE(wv::is_local_url("quillmar:index.html"));

  // host_of drops the IPv6 brackets, lower-cases the host and stops at a backslash. It returns
  // std::nullopt when there is no host.
  EXPECT_EQ(wv::host_of("https://[::1]:8443/x"), "::1");
  EXPECT_EQ(wv::host_of("https://App.Example\\x"), "app.example");
  EXPECT_EQ(wv::host_of("about:blank"), std::nullopt);

  // What the opener is handed is the address as checked.
  const struct {
    const char* url;
    // std::nullopt means the opener refuses the address.
    std::optional<std::string> opened;
  } opens[] = {
      {"https://example.com/releases?x=1", "https://example.com/releases?x=1"},
      {"HTTPS://Example.com", "https://example.com/"},
      {" https://example.com/\t", "https://example.com/"},
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"https://", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  for (const auto& c : opens) EXPECT_EQ(wv::url_to_open(c.url), c.opened) << c.url;

  // A lone "?" or "#" counts, and so does a "?" that appears only inside the fragment.
  EXPECT_TRUE(wv::has_query_or_fragment("https://a.example/?"));
  EXPECT_TRUE(wv::has_query_or_fragment("https://a.example/#a?b"));
  EXPECT_TRUE(wv::has_query_or_fragment("https://a.example/#"));
  EXPECT_FALSE(wv::has_query_or_fragment("https://a.example/auth/desktop"));
}

// One hundred tokens are drawn; each must be 32 characters long and none may repeat.
TEST(WebviewUrl, TokensAreFreshAndLong) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = wv::random_token();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(WebviewErrors, FrameworkWording) {
  // The wording keeps the command name exactly as given, including its case.
  EXPECT_EQ(wv::command_not_found_error("start_Recording"), "Command start_Recording not found");
  EXPECT_EQ(wv::invalid_args_error("set_audio_input", "deviceName", "expected a string or null, got number"),
            "invalid args `deviceName` for command `set_audio_input`: expected a string or null, got number");
  EXPECT_EQ(wv::operation_not_allowed_error("fs:read_file"), "fs:read_file not allowed");
}

// error_answer must produce valid JSON for any text. Quotes, a newline and braces are escaped, and
// the invalid byte 0xff is read back as the UTF-8 replacement character.
TEST(WebviewErrors, RefusalEnvelopeCarriesAnyTextAsAString) {
  struct Case {
    std::string message;
    std::string read_back;
  } cases[] = {
      {"Command x not found", "Command x not found"},
      {"\"quoted\"\n}{", "\"quoted\"\n}{"},
      {"Gerät \xff kaputt", "Gerät \xef\xbf\xbd kaputt"},  // not UTF-8: replaced, not thrown on
  };
  for (const auto& c : cases) {
    const auto envelope = wv::Json::parse(wv::error_answer(c.message));
    EXPECT_EQ(envelope, (wv::Json{{"ok", false}, {"error", c.read_back}})) << c.message;
  }
}

TEST(WebviewErrors, ArgumentTablesUseTheFrameworkWording) {
  // url is a required string; deviceName may be a string, null or absent.
  const wv::ArgSpec specs[] = {{"url", wv::ArgKind::RequiredString}, {"deviceName", wv::ArgKind::OptionalString}};
  struct Case {
    wv::Json args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{{"url", "https://a.example/"}, {"deviceName", "Mikro"}}, nullptr},
      {{{"url", "https://a.example/"}, {"deviceName", nullptr}}, nullptr},
      {{{"url", "https://a.example/"}}, nullptr},
      {{{"deviceName", 3}}, "invalid args `url` for command `cmd`: the key is missing"},  // first fault wins
      {nullptr, "invalid args `url` for command `cmd`: the key is missing"},
      {{{"url", 1}}, "invalid args `url` for command `cmd`: expected a string, got number"},
      {{{"url", "x"}, {"deviceName", true}},
       "invalid args `deviceName` for command `cmd`: expected a string or null, got boolean"},
  };
  for (const auto& c : cases) {
    // Only the command name and the arguments matter for reading, so the other parts are passed as
    // null.
    const auto call = wv::make_invocation(nullptr, "cmd", c.args, wv::Caller{}, nullptr, nullptr);
    auto read = wv::read_command_args(call, specs);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok()) << c.args.dump() << ": " << read.error();
      EXPECT_EQ(read.value().string("url"), c.args["url"].get<std::string>());
      // optional_string gives the text when deviceName is a string, and std::nullopt when it is
      // null or missing.
      EXPECT_EQ(read.value().optional_string("deviceName"),
                c.args.value("deviceName", wv::Json()).is_string()
                    ? std::optional<std::string>(c.args["deviceName"].get<std::string>())
                    : std::nullopt);
    } else {
      ASSERT_FALSE(read.ok()) << c.args.dump();
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(WebviewPageUrl, LocalPagesUseThePackagedScheme) {
  // app adds the leading slash only when it is missing, so both forms give the same address.
  EXPECT_EQ(wv::PageUrl::app("index.html").to_string(), "quillmar://localhost/index.html");
  EXPECT_EQ(wv::PageUrl::app("/index.html").to_string(), "quillmar://localhost/index.html");
  EXPECT_EQ(wv::PageUrl::external("https://a.example/x?y").to_string(), "https://a.example/x?y");
}

namespace quillmar {
namespace {
using namespace config;

// The folders a page names through the windows ("home", "appData", ...) are the ones the file
// scope allows, whatever HOME says: a relative or unnormalised HOME must not move one of them.
TEST(WebviewPaths, NamedFoldersAreTheFileScopeFolders) {
  constexpr const char* kId = "com.example.quillmar-test";
  // With the XDG variables empty, every folder is derived from HOME, which is the variable under
  // test.
  test::ScopedEnv config("XDG_CONFIG_HOME", ""), data("XDG_DATA_HOME", ""), cache("XDG_CACHE_HOME", ""),
      state("XDG_STATE_HOME", "");
  // The HOME values cover a relative path, a dot prefix, "..", doubled slashes and an empty value.
  for (const char* home : {"relative/home", "./home", "/srv/../home/someone/", "//home//someone", ""}) {
    test::ScopedEnv env("HOME", home);
    // An AppCore with only the identifier set is enough for paths().
    auto core = std::make_shared<wv::AppCore>();
    core->cfg.info.identifier = kId;
    auto paths = wv::AppHandle(core).paths();
    auto folders = app_folders(kId);
    ASSERT_TRUE(paths.ok() && folders.ok()) << home;
    // The home folder a page sees must equal the file scope's home, not the raw HOME text.
    EXPECT_EQ(paths.value().home, folders.value().home) << home;
    const FileScope scope = build_file_scope(folders.value());
    for (const auto& folder : {paths.value().home, paths.value().data, paths.value().local_data, paths.value().config,
                               paths.value().cache, paths.value().log}) {
      // Every named folder must be absolute and must pass the file-scope check built from the same
      // folders.
      EXPECT_TRUE(folder.is_absolute()) << home << ": " << folder;
      EXPECT_TRUE(check_file_scope(scope, folder).ok()) << home << ": " << folder;
    }
  }
}

}  // namespace
}  // namespace quillmar
