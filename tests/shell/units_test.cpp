// The shell's pieces that need no window: result records, the loopback search, broken locks and
// the URL checks of the navigation commands, the lock against a second start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/test_env.hpp"
#include "shell/audio_devices.hpp"
#include "shell/guarded.hpp"
#include "shell/instance_lock.hpp"
#include "shell/records.hpp"
#include "shell/url_checks.hpp"

namespace quillmar {
namespace {

TEST(Records, KeysComeOutSorted) {
  EXPECT_EQ(to_json(RecordingState{}).dump(), R"({"paused":false,"recording":false})");
  EXPECT_EQ(to_json(UpdateInfo{true, "0.3.0", "https://x/r", "0.4.0"}).dump(),
            R"({"available":true,"currentVersion":"0.3.0","downloadUrl":"https://x/r","latestVersion":"0.4.0"})");
  EXPECT_EQ(to_json(RecordingResult{"Hallo", "/r/a.wav", false, true}).dump(),
            R"({"dual_stream":true,"hallucination":false,"text":"Hallo","wav_path":"/r/a.wav"})");
  EXPECT_EQ(to_json(RecordingResult{"", "/r/a.wav", true, std::nullopt}).dump(),
            R"({"hallucination":true,"text":"","wav_path":"/r/a.wav"})");
  EXPECT_EQ(to_json(ModelStatus{"medium", "", false}).dump(), R"({"model":"medium","path":"","ready":false})");
  EXPECT_EQ(to_json(SystemAudioCheck{}).dump(), R"({"available":false,"device":null})");
}

TEST(LoopbackSearch, DeviceOrderDecidesAndMatchIsCaseSensitive) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"MacBook Pro Microphone", "BlackHole 2ch"}, "BlackHole 2ch"},
      {{"blackhole 2ch", "soundflower"}, std::nullopt},
      // The first matching device wins even when a later one holds an earlier driver name.
      {{"Mic", "VB-Audio Cable", "Monitor of BlackHole 2ch"}, "VB-Audio Cable"},
      {{"My Loopback Audio", "Virtual Audio Cable 1"}, "My Loopback Audio"},
      {{"BlackHole", "BlackHole"}, "BlackHole"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_loopback_device(c.names), c.found);
    auto check = check_system_audio_devices(c.names);
    EXPECT_EQ(check.available, c.found.has_value());
    EXPECT_EQ(check.device, c.found);
  }
}

TEST(Guarded, HolderFailureBreaksTheLockForGood) {
  Guarded<int> value(1);
  { *value.lock() = 2; }
  EXPECT_EQ(*value.lock(), 2);
  try {
    auto held = value.lock();
    *held = 3;
    throw std::runtime_error("fault while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_broken());
  EXPECT_THROW((void)value.lock(), BrokenLock);
  EXPECT_THROW((void)value.lock(), BrokenLock);
}

// A reader that must not wait sees what the holder published, while the lock is still held.
TEST(Guarded, PeekReadsThePublishedValueWhileTheLockIsHeld) {
  Guarded<bool> flag(true);
  EXPECT_TRUE(flag.peek());
  {
    auto held = flag.lock();
    *held = false;
    EXPECT_TRUE(flag.peek()) << "a change is not visible before it is published";
    held.publish();
    EXPECT_FALSE(flag.peek());
    *held = true;
  }
  EXPECT_TRUE(flag.peek()) << "the release publishes";
  try {
    auto held = flag.lock();
    throw std::runtime_error("fault while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW((void)flag.peek(), BrokenLock);
}

TEST(Guarded, LockTakenDuringUnwindingIsNotBrokenByIt) {
  Guarded<int> value(0);
  struct TakesLockWhileUnwinding {
    Guarded<int>& v;
    ~TakesLockWhileUnwinding() {
      // Already unwinding when the lock is taken: its release must not count as a failure.
      auto held = v.lock();
      *held = 7;
    }
  };
  try {
    TakesLockWhileUnwinding t{value};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_broken());
  EXPECT_EQ(*value.lock(), 7);
}

TEST(UrlChecks, LoggedUrlKeepsNoQueryFragmentOrCredentials) {
  auto u = url::Url::parse(
      "https://user:secret@app.example.com:8443/auth/desktop?access_token=AAA&refresh_token=BBB#frag");
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u.value().without_query_and_fragment(), "https://app.example.com:8443/auth/desktop");
  auto plain = url::Url::parse("https://app.example.com/auth/desktop?access_token=AAA");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().without_query_and_fragment(), "https://app.example.com/auth/desktop");
}

TEST(UrlChecks, BrowserUrlAcceptsOnlyAbsoluteHttpAndHttps) {
  auto ok = browser_url("https://github.com/quillmar/releases/tag/v0.4.0");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "https://github.com/quillmar/releases/tag/v0.4.0");
  auto http = browser_url("  HTTP://Example.com/a b");
  ASSERT_TRUE(http.ok());
  EXPECT_EQ(http.value(), "http://example.com/a%20b");
  for (const char* bad : {"file:///etc/passwd", "/etc/passwd", "-a", "--help", "javascript:alert(1)", "",
                          "mailto:a@b.c", "ftp://example.com/", "relative/path"}) {
    EXPECT_FALSE(browser_url(bad).ok()) << bad;
  }
}

// One holder at a time; the lock goes with its holder; a folder or file that others could have
// placed is refused, never followed.
TEST(InstanceLock, OneHolderAtATimeAndOnlyInAPrivateFolder) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "run";
  auto first = InstanceLock::acquire(dir);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first.value().has_value());
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "instance.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto second = InstanceLock::acquire(dir);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second.value().has_value()) << "a second holder while the first holds it";
  first.value().reset();
  auto third = InstanceLock::acquire(dir);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_TRUE(third.value().has_value()) << "free again once the first holder has gone";

  const auto open_dir = tmp.path() / "open";
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  const auto linked_dir = tmp.path() / "linked";
  std::filesystem::create_directory_symlink(dir, linked_dir);
  const auto linked_file_dir = tmp.path() / "linked_file";
  std::filesystem::create_directory(linked_file_dir);
  ::chmod(linked_file_dir.c_str(), 0700);
  std::ofstream(tmp.path() / "target").put('x');
  std::filesystem::create_symlink(tmp.path() / "target", linked_file_dir / "instance.lock");
  for (const auto& unfit : {open_dir, linked_dir, linked_file_dir}) {
    auto got = InstanceLock::acquire(unfit);
    EXPECT_FALSE(got.ok()) << unfit;
  }
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "target"), 1u);
}

}  // namespace
}  // namespace quillmar
