/*
 * Checks the application's configuration constants, the context built from them with the packaged
 * assets, how the web-app host environment variable shapes the event permission, which host values
 * make building fail, and that the embedded overlay script equals its source file byte for byte.
 */
#include "config/app_config.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/test_env.hpp"
#include "config/overlay_script.hpp"
#include "url/url.hpp"

namespace quillmar::config {
namespace {

TEST(AppConfig, CarriesTheApplicationsIdentity) {
  const AppConfig c = app_config();
  EXPECT_EQ(c.product_name, "Quillmar");
  EXPECT_EQ(c.version, "0.3.0");
  EXPECT_EQ(c.identifier, "com.brisko.quillmar-desktop");
  EXPECT_EQ(c.identifier.size(), 27u);
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.window_icon.path, c.icons.front());
  // Four bytes per pixel over 1024 pixels gives 4096.
  EXPECT_EQ(c.window_icon.width * c.window_icon.height * 4, 4096u);
  EXPECT_TRUE(c.with_global_api);
  EXPECT_EQ(c.package_name, "quillmar-desktop");
  EXPECT_EQ(c.package_description, "Quillmar Desktop \xe2\x80\x93 System-Audio-Recording + lokales Whisper");
  EXPECT_EQ(c.package_description.size(), 61u);
  EXPECT_EQ(c.package_authors, "brisko GmbH");

  auto dev = url::Url::parse(c.dev_url);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev.value().port(), 1420);
  EXPECT_TRUE(dev.value().host() == "localhost" || dev.value().host() == "127.0.0.1");
}

TEST(AppConfig, BuildsTheContext) {
  // The host variable is set before building, since the grant pattern is derived from it while the
  // context is built.
  test::ScopedEnv host("QUILLMAR_WEB_APP_HOST", "app.quillmar.com");
  auto context = build_app_context(packaged_assets());
  ASSERT_TRUE(context.ok()) << context.error();
  const AppContext& ctx = context.value();
  EXPECT_EQ(ctx.package.name, "Quillmar");
  EXPECT_EQ(ctx.package.package_name, "quillmar-desktop");
  EXPECT_EQ(ctx.package.authors, "brisko GmbH");
  EXPECT_EQ(ctx.package.description, ctx.config.package_description);
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 3u);
  EXPECT_EQ(ctx.package.version.patch, 0u);
  EXPECT_EQ(ctx.assets, &packaged_assets());
  EXPECT_EQ(ctx.file_scope.allow.size(), 12u);
  EXPECT_TRUE(ctx.grants.check("event:listen", {false, "https://app.quillmar.com/x"}, "app").ok());
}

TEST(AppConfig, TheGrantPatternFollowsTheHostSetting) {
  test::ScopedEnv host("QUILLMAR_WEB_APP_HOST", "127.0.0.1:8443");
  auto context = build_app_context(packaged_assets());
  ASSERT_TRUE(context.ok()) << context.error();
  const GrantTable& grants = context.value().grants;
  // With a port in the setting, only https origins on that host and port pass and the other host
  // is refused, so the pattern is not hard-wired.
  EXPECT_TRUE(grants.check("event:listen", {false, "https://127.0.0.1:8443/auth/desktop"}, "app").ok());
  EXPECT_FALSE(grants.check("event:listen", {false, "https://app.quillmar.com/"}, "app").ok());
}

TEST(AppConfig, AHostSettingThatIsNoHostFailsTheContext) {
  // Each value is off in a different way: a path, user info, a space, and a port above 65535.
  for (const char* bad : {"app.quillmar.com/path", "user@app.quillmar.com", "app quillmar", "host:99999"}) {
    // Declared inside the loop so each value is restored before the next is set.
    test::ScopedEnv host("QUILLMAR_WEB_APP_HOST", bad);
    EXPECT_FALSE(build_app_context(packaged_assets()).ok()) << bad;
  }
}

TEST(OverlayScript, IsTheEmbeddedOverlayFile) {
  // Read in binary mode so the comparison sees the file's exact bytes.
  std::ifstream in(std::string(QUILLMAR_SOURCE_DIR) + "/overlay/overlay.js", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(OVERLAY_SCRIPT, file);
}

}  // namespace
}  // namespace quillmar::config
