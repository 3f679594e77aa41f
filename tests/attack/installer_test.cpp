// The driver package's place in the shared temporary directory: an entry there that we cannot
// remove (another user's file, or anything else) must not stop the installer.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/recording_sink.hpp"
#include "local_server.hpp"
#include "shell/blackhole_installer.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stand-in osascript: keeps the package path the script names, the mode of its folder and a copy.
constexpr const char* kStandIn = R"SH(#!/bin/sh
pkg=$(printf '%s' "$2" | sed -n "s/^do shell script \"installer -pkg '\(.*\)' -target \/\" with administrator privileges$/\1/p")
printf '%s' "$pkg" > "$STANDIN_DIR/path"
stat -c %a "$(dirname "$pkg")" > "$STANDIN_DIR/dir.mode"
cp "$pkg" "$STANDIN_DIR/seen.pkg"
)SH";

TEST(InstallerPlace, TakenPackageNameInTheSharedDirectoryDoesNotBlockTheInstaller) {
  test::LocalServer server;
  test::TempDir tmp, standin;
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  test::ScopedEnv url{"QUILLMAR_BLACKHOLE_DOWNLOAD_URL", server.base_url()};
  test::ScopedEnv dir{"STANDIN_DIR", standin.path().string()};
  test::ScopedEnv path{"PATH", (standin.path() / "bin").string() + ":" + std::getenv("PATH")};
  fs::create_directories(standin.path() / "bin");
  test::write_file(standin.path() / "bin" / "osascript", kStandIn);
  fs::permissions(standin.path() / "bin" / "osascript", fs::perms::owner_all);
  const std::string body(150000, 'p');
  server.set_routes({{kBlackholePackagePath, {{"body_hex", test::to_hex(body)}}}});
  test::ScopedEnv digest{"QUILLMAR_BLACKHOLE_PACKAGE_SHA256", test::sha256_hex(body)};

  // Stands for another user's entry under the fixed name: it can be neither removed nor opened.
  fs::create_directories(tmp.path() / kBlackholePackageName / "theirs");

  for (int run = 0; run < 2; ++run) {
    test::RecordingSink sink;
    auto result = install_blackhole_with(sink);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(test::read_file(standin.path() / "seen.pkg"), body);
    const fs::path package = test::read_file(standin.path() / "path");
    EXPECT_EQ(package.filename(), kBlackholePackageName);
    EXPECT_EQ(package.parent_path().parent_path(), tmp.path()) << package;
    EXPECT_EQ(test::read_file(standin.path() / "dir.mode"), "700\n");
    EXPECT_FALSE(fs::exists(package.parent_path())) << "the private folder stays behind";
    EXPECT_EQ(sink.events().back().first, "blackhole-install-done");
  }
  EXPECT_TRUE(fs::exists(tmp.path() / kBlackholePackageName / "theirs"));
}

}  // namespace
}  // namespace quillmar
