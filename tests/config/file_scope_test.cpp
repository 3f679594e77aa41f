/*
 * Tests how the application's folders are derived from HOME and the XDG variables, and how
 * check_file_scope decides whether a path is inside the allowed scope. The fixture gives each test
 * a canonical temporary home with the XDG variables emptied. scope() rebuilds the folders and
 * allow list from the current environment on every call, so a ScopedEnv set inside a test changes
 * the next check. Links, "." and ".." are resolved before the decision.
 */
#include "config/file_scope.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/test_env.hpp"

namespace quillmar::config {
namespace {
namespace fs = std::filesystem;

constexpr const char* kId = "com.brisko.quillmar-desktop";

// A home directory of its own, with the XDG variables unset.
class FileScopeTest : public ::testing::Test {
 protected:
  FileScopeTest()
      : home_(fs::canonical(tmp_.path())),
        env_home_("HOME", home_.string()),
        env_config_("XDG_CONFIG_HOME", ""),
        env_data_("XDG_DATA_HOME", ""),
        env_cache_("XDG_CACHE_HOME", ""),
        env_state_("XDG_STATE_HOME", "") {}

  FileScope scope() {
    auto folders = app_folders(kId);
    EXPECT_TRUE(folders.ok());
    return build_file_scope(folders.value());
  }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  bool inside(const fs::path& p, const std::optional<fs::path>& base = std::nullopt) {
    return check_file_scope(scope(), p, base).ok();
  }

  test::TempDir tmp_;
  fs::path home_;
  test::ScopedEnv env_home_, env_config_, env_data_, env_cache_, env_state_;
};

TEST_F(FileScopeTest, FoldersUnderTheXdgDefaults) {
  auto folders = app_folders(kId);
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(folders.value().home, home_);
  EXPECT_EQ(folders.value().config, home_ / ".config" / kId);
  EXPECT_EQ(folders.value().data, home_ / ".local/share" / kId);
  // Local data and data coincide, which is why the allow list below holds that pair twice.
  EXPECT_EQ(folders.value().local_data, folders.value().data);
  EXPECT_EQ(folders.value().cache, home_ / ".cache" / kId);
  EXPECT_EQ(folders.value().log, home_ / ".local/state" / kId / "logs");

  const std::string h = home_.string();
  const std::string id = kId;
  EXPECT_EQ(scope().allow,
            (std::vector<std::string>{h + "/.config/" + id, h + "/.config/" + id + "/**", h + "/.local/share/" + id,
                                      h + "/.local/share/" + id + "/**", h + "/.local/share/" + id,
                                      h + "/.local/share/" + id + "/**", h + "/.cache/" + id,
                                      h + "/.cache/" + id + "/**", h + "/.local/state/" + id + "/logs",
                                      h + "/.local/state/" + id + "/logs/**", h, h + "/**"}));
  EXPECT_TRUE(scope().deny.empty());
}

TEST_F(FileScopeTest, AbsoluteXdgVariablesWinRelativeOnesDoNot) {
  test::ScopedEnv config("XDG_CONFIG_HOME", "/srv/conf");
  // A relative value is ignored and the default under home is used; these ScopedEnvs override the
  // fixture's and give its empty values back at the end.
  test::ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");
  auto folders = app_folders(kId);
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(folders.value().config, fs::path("/srv/conf") / kId);
  EXPECT_EQ(folders.value().cache, home_ / ".cache" / kId);
}

TEST_F(FileScopeTest, VisiblePathsInTheHomeAndTheAppFoldersAreInside) {
  touch(home_ / "Documents/notes.txt");
  touch(home_ / ".local/share" / kId / "webview_data/x");
  // A path that does not exist yet is still accepted, and "." and ".." inside the home resolve to
  // a path there.
  const fs::path cases[] = {
      home_,
      home_ / "Documents/notes.txt",
      home_ / "Documents",
      home_ / ".local/share" / kId,
      home_ / ".local/share" / kId / "webview_data/x",
      home_ / ".config" / kId / "settings.json",
      home_ / ".cache" / kId / "a/b/c",
      home_ / ".local/state" / kId / "logs/app.log",
      home_ / "Documents/./sub/../notes.txt",
      home_ / "new-folder/deeper",  // does not exist yet: creating a folder
  };
  for (const auto& p : cases) EXPECT_TRUE(inside(p)) << p;
  // The returned path is the resolved one, with the "." and ".." steps gone.
  auto resolved = check_file_scope(scope(), home_ / "Documents/../Documents/./notes.txt");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved.value(), home_ / "Documents/notes.txt");
}

TEST_F(FileScopeTest, HiddenAndOutsidePathsAreOutside) {
  touch(home_ / ".quillmar/recordings/2026-01-01_10-00-00.wav");
  touch(home_ / ".ssh/id_ed25519");
  // A dot-named component outside the application folders' own paths refuses the path, even below
  // an allowed folder, and ".." that climbs above the home leaves the scope.
  const fs::path cases[] = {
      home_ / ".quillmar/recordings/2026-01-01_10-00-00.wav",  // the per-user data directory is hidden
      home_ / ".ssh/id_ed25519",
      home_ / ".ssh",
      home_ / ".bashrc",
      home_ / "Documents/.secret",
      home_ / "Documents/.git/config",
      home_ / ".config",  // only the application's folder inside it
      home_ / ".config/other-app/settings",
      home_ / ".config" / kId / ".hidden",  // the "/**" entries match no dot names
      home_ / ".local/share" / kId / ".cache/x",
      home_ / "../outside",
      home_ / "Documents/../../outside",
      home_.parent_path(),
      "/etc/passwd",
      "/",
  };
  for (const auto& p : cases) EXPECT_FALSE(inside(p)) << p;
  auto refused = check_file_scope(scope(), "/etc/passwd");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("/etc/passwd"), std::string::npos);
}

TEST_F(FileScopeTest, LinksAreFollowedBeforeTheTest) {
  touch(home_ / "Documents/notes.txt");
  fs::create_directory_symlink("/etc", home_ / "etc-link");
  fs::create_directory_symlink(home_ / "Documents", home_ / "docs-link");
  // The link is made before its target exists; the target is created on the next line.
  fs::create_directory_symlink(home_ / ".ssh-real", home_ / "visible-link-to-hidden");
  fs::create_directories(home_ / ".ssh-real");
  // A link is judged by where it points: into /etc or a hidden folder is refused, into Documents
  // is allowed.
  EXPECT_FALSE(inside(home_ / "etc-link/passwd"));
  EXPECT_FALSE(inside(home_ / "visible-link-to-hidden/key"));
  EXPECT_TRUE(inside(home_ / "docs-link/notes.txt"));
  // ".." after a link goes up from the link's target.
  EXPECT_FALSE(inside(home_ / "etc-link/../tmp"));
}

TEST_F(FileScopeTest, RelativePathsNeedABase) {
  touch(home_ / "Documents/notes.txt");
  // A relative path is joined to an absolute base; without a base, or with a relative one, it is
  // refused, and climbing out of the home through the base is refused too.
  EXPECT_TRUE(inside("notes.txt", home_ / "Documents"));
  EXPECT_TRUE(inside("Documents/notes.txt", home_));
  EXPECT_FALSE(inside("../../etc/passwd", home_ / "Documents"));
  EXPECT_FALSE(inside(".ssh/id", home_));
  EXPECT_FALSE(inside("notes.txt"));
  EXPECT_FALSE(inside("notes.txt", fs::path("relative/base")));
}

}  // namespace
}  // namespace quillmar::config
