// Parts of the framework that need no display: shortcut texts, URL helpers, error wording.
#include <gtest/gtest.h>

#include "platform/webview/internal.hpp"

namespace wv = quillmar::platform::webview;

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
  EXPECT_EQ(wv::Shortcut::parse("Command+Shift+R").value(), wv::Shortcut::parse("shift+super+r").value());
  EXPECT_EQ(wv::Shortcut::parse("Super+Shift+R").value().to_string(), "Shift+Super+R");
}

TEST(WebviewShortcut, RefusesMalformedTexts) {
  for (const char* text : {"", "Super+", "+R", "Hyper+R", "Super++R"})
    EXPECT_FALSE(wv::Shortcut::parse(text).ok()) << text;
}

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

TEST(WebviewUrl, LoggedUrlsLoseCredentialsQueryAndFragment) {
  EXPECT_EQ(quillmar::url::redact_url_strict(
                "https://app.quillmar.com/auth/desktop?access_token=a&refresh_token=b#frag"),
            "https://app.quillmar.com/auth/desktop");
  EXPECT_EQ(quillmar::url::redact_url_strict("https://user:secret@host.example:8443/p?q=1"),
            "https://host.example:8443/p");
  EXPECT_EQ(quillmar::url::redact_url_strict("::"), "<invalid URL>");
}

TEST(WebviewUrl, ResolverSeesThePercentDecodedPath) {
  auto p = wv::parse_url("quillmar://localhost/assets/a%20b.js");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "localhost");
  EXPECT_EQ(p->path, "/assets/a b.js");
}

TEST(WebviewUrl, TokensAreFreshAndLong) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = wv::random_token();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(WebviewErrors, FrameworkWording) {
  EXPECT_EQ(wv::command_not_found_error("start_Recording"), "Command start_Recording not found");
  EXPECT_EQ(wv::invalid_args_error("set_audio_input", "deviceName", "expected a string or null, got number"),
            "invalid args `deviceName` for command `set_audio_input`: expected a string or null, got number");
  EXPECT_EQ(wv::operation_not_allowed_error("fs:read_file"), "fs:read_file not allowed");
}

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
    const auto call = wv::make_invocation(nullptr, "cmd", c.args, wv::Caller{}, nullptr, nullptr);
    auto read = wv::read_command_args(call, specs);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok()) << c.args.dump() << ": " << read.error();
      EXPECT_EQ(read.value().string("url"), c.args["url"].get<std::string>());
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
  EXPECT_EQ(wv::PageUrl::app("index.html").to_string(), "quillmar://localhost/index.html");
  EXPECT_EQ(wv::PageUrl::app("/index.html").to_string(), "quillmar://localhost/index.html");
  EXPECT_EQ(wv::PageUrl::external("https://a.example/x?y").to_string(), "https://a.example/x?y");
}
