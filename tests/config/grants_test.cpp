#include "config/grants.hpp"

#include <set>

#include <gtest/gtest.h>

#include "common/test_env.hpp"

namespace quillmar::config {
namespace {

using platform::webview::PageKind;

const CallingPage kLocal{true, "quillmar://localhost/index.html"};
const CallingPage kWebApp{false, "https://app.quillmar.com/dashboard"};
const CallingPage kOtherHost{false, "https://example.org/"};
const CallingPage kWebAppOverHttp{false, "http://app.quillmar.com/dashboard"};

GrantTable table() {
  auto t = GrantTable::resolve(default_grants("app.quillmar.com"));
  EXPECT_TRUE(t.ok()) << t.error();
  return std::move(t).value();
}

bool allowed(const GrantTable& t, std::string_view op, const CallingPage& page, std::string_view window) {
  return check_grant(t, op, page, window).ok();
}

TEST(OriginPattern, ComparesTheWholeOrigin) {
  auto pattern = OriginPattern::parse(web_app_origin_pattern("app.quillmar.com"));
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  const std::pair<const char*, bool> cases[] = {
      {"https://app.quillmar.com/", true},
      {"https://app.quillmar.com/auth/desktop?access_token=a&refresh_token=b", true},
      {"https://app.quillmar.com", true},
      {"https://app.quillmar.com:443/register", true},
      {"https://APP.Quillmar.com/x", true},
      {"https://user:pw@app.quillmar.com/", true},  // credentials are no part of the origin
      {"http://app.quillmar.com/", false},
      {"wss://app.quillmar.com/", false},
      {"https://app.quillmar.com:8443/", false},
      {"https://app.quillmar.com:80/", false},
      {"https://app.quillmar.com.evil.com/", false},
      {"https://evil-app.quillmar.com/", false},
      {"https://sub.app.quillmar.com/", false},
      {"https://app.quillmar.com./", false},
      {"https://quillmar.com/", false},
      {"https://app.quillmar.com@evil.com/", false},
      {"https://app.quillmar.com:443@evil.com/", false},
      {"https://evil.com/app.quillmar.com", false},
      {"https://evil.com/?https://app.quillmar.com/", false},
      {"https://evil.com#@app.quillmar.com/", false},
      {"https://evil.com\\@app.quillmar.com/", false},
      {"quillmar://app.quillmar.com/", false},
      {"blob:https://app.quillmar.com/uuid", false},
      {"/auth/desktop", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(pattern.value().matches(url), expected) << url;
}

TEST(OriginPattern, APortInTheSettingIsRequired) {
  auto pattern = OriginPattern::parse(web_app_origin_pattern("127.0.0.1:8443"));
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  EXPECT_TRUE(pattern.value().matches("https://127.0.0.1:8443/auth/desktop"));
  EXPECT_FALSE(pattern.value().matches("https://127.0.0.1/"));
  EXPECT_FALSE(pattern.value().matches("https://127.0.0.1:8444/"));
  EXPECT_FALSE(pattern.value().matches("http://127.0.0.1:8443/"));

  // The default port written out is the default port.
  auto explicit_default = OriginPattern::parse(web_app_origin_pattern("app.quillmar.com:443"));
  ASSERT_TRUE(explicit_default.ok());
  EXPECT_TRUE(explicit_default.value().matches("https://app.quillmar.com/"));
}

TEST(OriginPattern, RefusesMalformedPatterns) {
  for (const char* bad : {"https://app.quillmar.com", "https://app.quillmar.com/", "https://app.quillmar.com/x/*",
                          "https://u@app.quillmar.com/*", "https:///*", "*", "javascript:x/*",
                          "https://app.quillmar.com/?q/*", "https://a b/*", "file:///*"}) {
    EXPECT_FALSE(OriginPattern::parse(bad).ok()) << bad;
  }
}

// The web application may use every service but those that reach the user's files, dialogs,
// shortcuts, programs and secrets.
bool web_app_may(std::string_view op) {
  for (std::string_view service : {"dialog:", "fs:", "global_shortcut:", "shell:", "credentials:"})
    if (op.starts_with(service)) return false;
  return true;
}

TEST(GrantTable, EveryOperationFollowsItsSet) {
  const GrantSpec spec = default_grants("app.quillmar.com");
  const GrantTable t = table();
  std::set<std::string> services;
  for (const std::string& op : t.operations()) {
    services.insert(op.substr(0, op.find(':')));
    // One grant for the local page, one more for the web application where it may: none twice.
    EXPECT_EQ(spec.at(op).size(), web_app_may(op) ? 2u : 1u) << op;
    EXPECT_TRUE(allowed(t, op, kLocal, "main")) << op;
    EXPECT_EQ(allowed(t, op, kWebApp, "app"), web_app_may(op)) << op;
    // The wrong window, or any other page, gets nothing.
    EXPECT_FALSE(allowed(t, op, kLocal, "app")) << op;
    EXPECT_FALSE(allowed(t, op, kWebApp, "main")) << op;
    EXPECT_FALSE(allowed(t, op, kOtherHost, "app")) << op;
    EXPECT_FALSE(allowed(t, op, kWebAppOverHttp, "app")) << op;
    EXPECT_FALSE(allowed(t, op, kOtherHost, "main")) << op;
    EXPECT_FALSE(allowed(t, op, kLocal, "other")) << op;
  }
  EXPECT_EQ(services, (std::set<std::string>{"app", "credentials", "dialog", "event", "fs", "global_shortcut", "image",
                                             "menu", "path", "resources", "shell", "tray", "webview", "window"}));
}

TEST(GrantTable, PagesUseWhatTheyNeed) {
  const GrantTable t = table();
  // The overlay's and the local page's event listeners.
  for (const char* op : {"event:listen", "event:unlisten"}) {
    EXPECT_TRUE(allowed(t, op, kWebApp, "app")) << op;
    EXPECT_TRUE(allowed(t, op, kLocal, "main")) << op;
  }
  const struct {
    const char* op;
    bool local;
    bool web_app;
  } cases[] = {
      {"dialog:message", true, false},
      {"dialog:open", true, false},
      {"fs:read_file", true, false},
      {"fs:mkdir", true, false},
      {"fs:watch", true, false},
      {"global_shortcut:register", true, false},
      {"shell:open", true, false},
      {"window:is_maximized", true, true},
      {"window:toggle_maximize", true, true},
      {"app:version", true, true},
      {"menu:popup", true, true},
      {"tray:set_tooltip", true, true},
      // Refused everywhere: not in the table.
      {"fs:write_file", false, false},
      {"fs:write_text_file", false, false},
      {"fs:truncate", false, false},
      {"fs:copy_file", false, false},
      {"fs:rename", false, false},
      {"fs:remove", false, false},
      {"window:close", false, false},
      {"window:hide", false, false},
      {"window:show", false, false},
      {"window:set_focus", false, false},
      {"window:create", false, false},
      {"webview:create_webview", false, false},
      {"app:hide", false, false},
      {"app:show", false, false},
      {"app:set_theme", false, false},
      {"shell:execute", false, false},
      {"shell:spawn", false, false},
      {"global_shortcut:unregister_all", false, false},
      {"global_shortcut:register_all", false, false},
      {"start_recording", false, false},  // the program's commands are admitted elsewhere
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(t, c.op, kLocal, "main"), c.local) << c.op;
    EXPECT_EQ(allowed(t, c.op, kWebApp, "app"), c.web_app) << c.op;
  }
}

TEST(GrantTable, RefusalNamesTheOperation) {
  const GrantTable t = table();
  auto refused = check_grant(t, "fs:read_file", kWebApp, "app");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("fs:read_file"), std::string::npos);
  auto unknown = check_grant(t, "fs:remove", kLocal, "main");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("fs:remove"), std::string::npos);
}

TEST(GrantTable, AMarkedLocalPageIsNotJudgedByItsUrl) {
  const GrantTable t = table();
  // A page of the web app that the framework marked local would be a framework fault; a remote
  // page that carries the packaged scheme's URL is still remote.
  EXPECT_FALSE(allowed(t, "fs:read_file", {false, "quillmar://localhost/index.html"}, "main"));
  EXPECT_FALSE(allowed(t, "event:listen", {true, "https://app.quillmar.com/"}, "app"));
}

TEST(GrantTable, MalformedPatternFailsResolution) {
  GrantSpec spec;
  spec["event:listen"].push_back({{PageKind::Remote, "https://app.quillmar.com"}, {"app"}, {}});
  EXPECT_FALSE(GrantTable::resolve(spec).ok());

  // An entry that names no page kind is a remote one, so without a pattern it grants nothing.
  GrantSpec no_kind;
  no_kind["event:listen"].push_back({{}, {"main"}, {}});
  EXPECT_FALSE(GrantTable::resolve(no_kind).ok());

  GrantSpec by_webview;
  by_webview["event:listen"].push_back({{PageKind::Local, ""}, {"main"}, {"main"}});
  EXPECT_FALSE(GrantTable::resolve(by_webview).ok());
}

TEST(Admission, LocalPageInMainOrTheWebAppInEitherWindow) {
  auto web_app = OriginPattern::parse(web_app_origin_pattern("app.quillmar.com"));
  ASSERT_TRUE(web_app.ok());
  const struct {
    CallingPage page;
    const char* window;
    bool admitted;
  } cases[] = {
      {kLocal, "main", true},
      {kLocal, "app", false},
      {kWebApp, "app", true},
      {kWebApp, "main", true},
      {{false, "https://app.quillmar.com/auth/desktop?access_token=a"}, "app", true},
      {kWebAppOverHttp, "app", false},
      {kOtherHost, "app", false},
      {kOtherHost, "main", false},
      {{false, "https://app.quillmar.com.evil.com/"}, "app", false},
      {{false, "https://app.quillmar.com@evil.com/"}, "app", false},
      {{false, "https://app.quillmar.com:8443/"}, "app", false},
      {{false, "quillmar://localhost/index.html"}, "main", false},
      {{false, ""}, "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admit_command(c.page, c.window, web_app.value()), c.admitted) << c.page.url << " in " << c.window;
  }
}

TEST(Admission, FollowsTheHostSetting) {
  test::ScopedEnv host("QUILLMAR_WEB_APP_HOST", "127.0.0.1:8443");
  EXPECT_TRUE(admit_command({false, "https://127.0.0.1:8443/"}, "app"));
  EXPECT_FALSE(admit_command({false, "https://127.0.0.1/"}, "app"));
  EXPECT_FALSE(admit_command({false, "https://app.quillmar.com/"}, "app"));
  EXPECT_TRUE(admit_command(kLocal, "main"));
}

}  // namespace
}  // namespace quillmar::config
