/*
 * Tests install_blackhole_with from start to finish, using a local HTTP server that serves the
 * package, environment variables that point the download URL and expected SHA-256 at that server
 * and body, and a shell script named osascript placed first on PATH. The script records its
 * arguments, the package path, a copy of the package and its mode, so each test can check what
 * would have been installed. The fixture builds its members in declaration order, so the
 * directories exist before the variables that name them, and the ScopedEnv members put every
 * variable back when the test ends. Each test then checks the result, the recorded events and
 * whether the package file is left behind. Two unit tests cover announced_total and
 * installer_script on their own.
 */
#include "shell/blackhole_installer.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/recording_sink.hpp"
#include "local_server.hpp"
#include "platform/process/process.hpp"

namespace quillmar {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Stand-in osascript: records its arguments, copies the package the script names and its mode,
// writes STANDIN_STDERR to standard error and exits with STANDIN_EXIT.
constexpr const char* kStandIn = R"(#!/bin/sh
printf '%s\n' "$@" > "$STANDIN_DIR/args"
pkg=$(printf '%s' "$2" | sed -n "s/^do shell script \"installer -pkg '\(.*\)' -target \/\" with administrator privileges$/\1/p")
printf '%s' "$pkg" > "$STANDIN_DIR/seen.path"
cp "$pkg" "$STANDIN_DIR/seen.pkg"
stat -c %a "$pkg" > "$STANDIN_DIR/seen.mode"
printf '%b' "$STANDIN_STDERR" >&2
exit "$STANDIN_EXIT"
)";

// Every byte is derived from its index, so a truncated, shifted or reordered copy does not compare
// equal.
std::string package_body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return body;
}

// Fixture: a server, a temporary directory for TMPDIR, a directory for the osascript script and
// its records, and the variables that point the installer at them.
class Installer : public ::testing::Test {
 protected:
  test::LocalServer server;
  test::TempDir tmp;
  test::TempDir standin;
  // The installer makes its package folder inside TMPDIR, which is where package() looks.
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  test::ScopedEnv url{"QUILLMAR_BLACKHOLE_DOWNLOAD_URL", server.base_url()};
  test::ScopedEnv dir{"STANDIN_DIR", standin.path().string()};
  // By default the script succeeds and writes nothing to standard error; the failure tests
  // override both per case.
  test::ScopedEnv exit_code{"STANDIN_EXIT", "0"};
  test::ScopedEnv stderr_text{"STANDIN_STDERR", ""};
  // Putting the script's bin directory first makes osascript resolve to kStandIn.
  test::ScopedEnv path{"PATH", (standin.path() / "bin").string() + ":" + std::getenv("PATH")};
  // 300000 bytes served in chunks of 20000 make 15 chunks.
  std::string body = package_body(300000);
  std::unique_ptr<test::ScopedEnv> digest;
  test::RecordingSink sink;

  void SetUp() override {
    fs::create_directories(standin.path() / "bin");
    test::write_file(standin.path() / "bin" / "osascript", kStandIn);
    fs::permissions(standin.path() / "bin" / "osascript", fs::perms::owner_all);
    serve(json::object());
  }

  // Serves the body hex-encoded with a default chunk size of 20000, and sets the expected digest
  // to the body's SHA-256, so each call to serve matches the digest to the new route.
  void serve(json route) {
    route["body_hex"] = test::to_hex(body);
    if (!route.contains("chunk")) route["chunk"] = 20000;
    server.set_routes({{kBlackholePackagePath, route}});
    digest.reset();  // restores the outer value first, so the new one is not undone
    digest = std::make_unique<test::ScopedEnv>("QUILLMAR_BLACKHOLE_PACKAGE_SHA256", test::sha256_hex(body));
  }

  // The package of the last run, in the folder of its own that the installer makes in the
  // temporary directory (a path that does not exist when there is none).
  fs::path package() const {
    // The first folder with the installer's prefix; with none, the made-up path below does not
    // exist, so exists checks are false and reading it fails.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.is_directory() && e.path().filename().string().starts_with("quillmar-blackhole-"))
        return e.path() / kBlackholePackageName;
    return tmp.path() / "quillmar-blackhole-none" / kBlackholePackageName;
  }

  // Download progress payloads in the order they were sent.
  std::vector<int> progress() const {
    std::vector<int> values;
    for (const auto& [name, payload] : sink.events()) {
      if (name == "blackhole-download-progress") values.push_back(payload.get<int>());
    }
    return values;
  }
  bool install_done_sent() const {
    for (const auto& e : sink.events()) {
      if (e.first == "blackhole-install-done") return true;
    }
    return false;
  }
};

TEST_F(Installer, VerifiedPackageIsInstalledAndRemoved) {
  // A link planted under the package name must not be written through.
  test::write_file(tmp.path() / "victim", "keep");
  // A symlink under the package name directly in TMPDIR; the installer must write inside its own
  // folder and leave the link's target unchanged.
  fs::create_symlink(tmp.path() / "victim", tmp.path() / kBlackholePackageName);

  auto result = install_blackhole_with(sink);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), json(nullptr));

  EXPECT_EQ(test::read_file(standin.path() / "seen.pkg"), body);
  // Mode 600: only the owner may read or write the package given to the installer.
  EXPECT_EQ(test::read_file(standin.path() / "seen.mode"), "600\n");
  const fs::path seen = test::read_file(standin.path() / "seen.path");
  // The path is TMPDIR/<installer folder>/<package name>, so its grandparent is TMPDIR.
  EXPECT_EQ(seen.parent_path().parent_path(), tmp.path());
  // printf writes one argument per line: the -e flag, then the script built for that exact path.
  EXPECT_EQ(test::read_file(standin.path() / "args"), "-e\n" + installer_script(seen.string()) + "\n");
  EXPECT_EQ(test::read_file(tmp.path() / "victim"), "keep");
  // symlink_status is used so a dangling link would still count; after success the package is
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(package())));

  const auto events = sink.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), (test::RecordingSink::Event{"blackhole-install-done", nullptr}));
  const auto values = progress();
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values.back(), 100);
  // With 15 chunks of 20000 bytes the last one reaches 300000 of 300000, which is capped at 99 so
  // that 100 is sent only once, at the end.
  EXPECT_EQ(values[values.size() - 2], 99);  // the last chunk completes the total: capped
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    EXPECT_LE(values[i], 99);
    if (i > 0) {
      EXPECT_LE(values[i - 1], values[i]);
    }
  }

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The single download request carries this User-Agent.
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "Quillmar-Desktop");
}

TEST_F(Installer, WithoutAnnouncedLengthOnlyTheFinalProgressIsSent) {
  // Without a Content-Length no percentage can be computed, so only the final 100 is sent.
  serve({{"length", false}});
  auto result = install_blackhole_with(sink);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(progress(), std::vector<int>{100});
  EXPECT_EQ(test::read_file(standin.path() / "seen.pkg"), body);
}

TEST_F(Installer, InstallerFailureTexts) {
  struct Case {
    const char* exit_code;
    const char* stderr_text;
    const char* error;
  };
  // The text goes through printf %b, so the escapes become real bytes; whitespace around the error
  // is trimmed, empty text after trimming means cancelled, and an invalid byte becomes U+FFFD.
  const Case cases[] = {
      {"1", "  execution error: User canceled. (-128)\\n",
       "Installationsfehler: execution error: User canceled. (-128)"},
      {"1", " \\t\\n", "Installation abgebrochen."},
      {"1", "", "Installation abgebrochen."},
      {"2", "\\0342\\0200\\0203bad\\0377\\n", "Installationsfehler: bad\xEF\xBF\xBD"},  // U+2003 is trimmed too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    test::ScopedEnv code("STANDIN_EXIT", c.exit_code);
    test::ScopedEnv text("STANDIN_STDERR", c.stderr_text);
    test::RecordingSink local;
    auto result = install_blackhole_with(local);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    // The package is removed when the installer fails.
    EXPECT_FALSE(fs::exists(fs::symlink_status(package())));
    // The last event is still progress: no done event after a failure.
    EXPECT_EQ(local.events().back().first, "blackhole-download-progress");
  }
}

TEST_F(Installer, DigestMismatchRemovesThePackageWithoutRunningTheInstaller) {
  // Any digest other than the body's; the error must name the digest actually computed.
  test::ScopedEnv other("QUILLMAR_BLACKHOLE_PACKAGE_SHA256", std::string(64, '0'));
  auto result = install_blackhole_with(sink);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find(test::sha256_hex(body)), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(standin.path() / "args"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(package())));
  EXPECT_FALSE(install_done_sent());
  // The download finished and reported 100 before the check failed.
  EXPECT_EQ(progress().back(), 100);
}

TEST_F(Installer, DownloadFailureCreatesNoFileAndSendsNothing) {
  // No routes, so the server answers 404.
  server.set_routes(json::object());
  auto result = install_blackhole_with(sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Download-Fehler: HTTP status client error (404 Not Found) for url (" + server.base_url() +
                                kBlackholePackagePath + ")");
  EXPECT_FALSE(fs::exists(fs::symlink_status(package())));
  // A failed download sends no events at all, not even progress.
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(Installer, MissingOsascriptKeepsTheVerifiedPackage) {
  test::ScopedEnv no_standin("PATH", "/usr/bin:/bin");
  // Makes sure osascript cannot be found here, or the test would run a real one.
  ASSERT_FALSE(platform::process::run("osascript", {}).ok());
  auto result = install_blackhole_with(sink);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "osascript-Fehler: No such file or directory");
  // The verified package is kept when osascript cannot start.
  EXPECT_EQ(test::read_file(package()), body);
  EXPECT_FALSE(install_done_sent());
}

// The same temporary directory as the recorder's: a TMPDIR that is not there is an error, not a
// reason to put the package somewhere else.
TEST_F(Installer, MissingTemporaryDirectoryFailsWithoutRunningTheInstaller) {
  test::ScopedEnv missing("TMPDIR", (tmp.path() / "missing").string());
  auto result = install_blackhole_with(sink);
  ASSERT_FALSE(result.ok());
  // The error is only the system's text for the missing directory.
  EXPECT_EQ(result.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(standin.path() / "seen.pkg"));
  EXPECT_FALSE(install_done_sent());
}

TEST_F(Installer, ConcurrentCallsNeverShareThePackageFile) {
  // Ten chunks of 30000 with a delay per chunk make each download last long enough for two calls
  // to overlap.
  serve({{"chunk", 30000}, {"delay", 0.02}});
  test::RecordingSink second;
  Result<json> a = json(nullptr), b = json(nullptr);
  std::thread other([&] { b = install_blackhole_with(second); });
  a = install_blackhole_with(sink);
  other.join();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each request must have been the only one in progress when it was served, so the two downloads
  // ran one after the other.
  for (const auto& r : requests) EXPECT_EQ(r["active"], 1) << "downloads overlapped";
  // The last recorded package, from whichever call ran second, equals the body.
  EXPECT_EQ(test::read_file(standin.path() / "seen.pkg"), body);
}

TEST(InstallerUnits, AnnouncedTotal) {
  // Plain decimal digits with at most one leading plus count, leading zeros included; anything
  // else, or a value above 18446744073709551615, gives 0.
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"+", 0},
      {"123", 123},
      {"+123", 123},
      {"++1", 0},
      {"-1", 0},
      {"12a", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"007", 7},
  };
  for (const auto& [text, total] : cases) EXPECT_EQ(announced_total(text), total) << text.value_or("<none>");
}

TEST(InstallerUnits, ScriptQuotesEveryPathCharacter) {
  EXPECT_EQ(
      installer_script("/tmp/BlackHole2ch.v0.6.0.pkg"),
      "do shell script \"installer -pkg '/tmp/BlackHole2ch.v0.6.0.pkg' -target /\" with administrator privileges");
  // Decode the AppleScript string literal, then let a real shell parse the command it holds.
  for (const std::string path : {"/t/it's \"x\"\\y.pkg", "/t/$(touch pwned)`id`;'\"'.pkg", "/t/a\\\"b\\\\'c"}) {
    SCOPED_TRACE(path);
    const std::string script = installer_script(path);
    const std::string prefix = "do shell script \"", suffix = "\" with administrator privileges";
    ASSERT_EQ(script.rfind(prefix, 0), 0u);
    ASSERT_EQ(script.substr(script.size() - suffix.size()), suffix);
    const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
    std::string command;
    // Undoes AppleScript's escaping: a backslash takes the next character literally, and an
    // unescaped quote would end the string.
    for (size_t i = 0; i < literal.size(); ++i) {
      ASSERT_NE(literal[i], '"') << "unescaped quote ends the AppleScript string";
      if (literal[i] == '\\') ++i;
      command.push_back(literal[i]);
    }
    // installer is defined as a shell function that prints its arguments joined by |, so the
    // output shows how sh split the command; the path must come back as one unchanged argument and
    // nothing in it may run.
    auto run = platform::process::run("sh", {"-c", "installer() { printf '%s|%s|%s|%s' \"$@\"; }; " + command});
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.output->stdout_text, "-pkg|" + path + "|-target|/");
  }
}

}  // namespace
}  // namespace quillmar
