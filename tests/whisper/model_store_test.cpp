/*
 * Tests where the program's data files go and how they are written. Covered are the data
 * directory's fallback from HOME to the user database to the current directory, and the rules for
 * path stems. Recordings and transcripts must be saved under timestamped unique names with the
 * expected permissions, and every write must fail when the data directory is a file. HOME is
 * controlled per test through ScopedEnv, UnsetHome or a fresh TempDir, so each test sees its own
 * data folder.
 */
#include "whisper/model_store.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "common/home_dir.hpp"
#include "common/path_names.hpp"
#include "common/test_env.hpp"
#include "recordings/recordings.hpp"
#include "whisper_test_support.hpp"

namespace quillmar {
namespace {
namespace fs = std::filesystem;

// Removes HOME for the life of the object.
class UnsetHome {
 public:
  // Remembers HOME, if set, before removing it; an originally unset HOME stays unset after
  // destruction.
  UnsetHome() {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::unsetenv("HOME");
  }
  ~UnsetHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_;
};

// The home directory the password database gives for the real user id, or an empty string when
// there is no entry or no directory.
std::string user_db_home() {
  passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

TEST(DataDir, FollowsHomeThenTheUserDatabaseThenTheCurrentDirectory) {
  {
    test::ScopedEnv home("HOME", "/some/home");
    EXPECT_EQ(models_dir(), fs::path("/some/home/.quillmar/models"));
    EXPECT_EQ(recordings_dir(), fs::path("/some/home/.quillmar/recordings"));
  }
  // The fallback cases below compare against this database entry, so it must exist.
  ASSERT_FALSE(user_db_home().empty());
  {
    // An empty HOME is treated like an unset one.
    test::ScopedEnv home("HOME", "");
    EXPECT_EQ(models_dir(), fs::path(user_db_home()) / ".quillmar/models");
  }
  {
    UnsetHome unset;
    EXPECT_EQ(models_dir(), fs::path(user_db_home()) / ".quillmar/models");
  }
}

// The data folder takes any HOME that is set; the file scope's look-up only an absolute one, else
// the user database's home.
TEST(HomeDir, AbsoluteVariantSkipsARelativeHome) {
  const fs::path db = user_db_home();
  ASSERT_TRUE(db.is_absolute());
  struct Case {
    std::optional<std::string> home;  // nothing: unset
    fs::path any, absolute;
  };
  // Columns are the HOME value, home_dir's result and absolute_home_dir's result; a relative HOME
  // is kept by the first and replaced by the database home in the second.
  const Case cases[] = {
      {"/some/home", "/some/home", "/some/home"},
      {"relative/home", "relative/home", db},
      {"", db, db},
      {std::nullopt, db, db},
  };
  for (const auto& c : cases) {
    // Each row starts from an unset HOME; the outer value comes back when the iteration ends.
    UnsetHome unset;
    if (c.home) ::setenv("HOME", c.home->c_str(), 1);
    EXPECT_EQ(home_dir(), std::optional<fs::path>(c.any)) << c.home.value_or("(unset)");
    EXPECT_EQ(absolute_home_dir(), std::optional<fs::path>(c.absolute)) << c.home.value_or("(unset)");
  }
}

TEST(DataDir, WithoutHomeAndUserEntryItIsRelativeToTheCurrentDirectory) {
  // Only root can switch to a user id that has no database entry.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without an entry";
  uid_t nobody = 54321;
  while (::getpwuid(nobody) != nullptr) ++nobody;
  // Runs in a child process so the changed uid and environment do not reach the rest of the run;
  // exit code 2 means setuid failed, 1 a wrong path.
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        if (::setuid(nobody) != 0) std::_Exit(2);
        std::_Exit(models_dir() == fs::path("./.quillmar/models") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Trailing "/" and "/." are ignored, "..", "/", "." and "" have no stem, only the last extension
// is removed, and a leading dot alone is not an extension.
TEST(PathNames, StemsFollowPathComponentRules) {
  struct Case {
    std::string path;
    std::optional<std::string> stem;
  } cases[] = {
      {"/r/2025-03-07_14-05-09.wav", "2025-03-07_14-05-09"},
      {"a.b.wav", "a.b"},
      {"/tmp/.hidden", ".hidden"},
      {"/tmp/.hidden.wav", ".hidden"},
      {"/tmp/x/", "x"},
      {"/tmp/x.wav/.", "x"},
      {"/tmp/..", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"noext", "noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_file_stem(c.path), c.stem) << c.path;
}

class SavedFilesTest : public ::testing::Test {
 protected:
  test::TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path().string()};
};

// A timestamp name, optionally with a numeric suffix such as _2 when that second's name is taken.
const std::regex kStampedWav(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(_\d+)?\.wav)");

TEST_F(SavedFilesTest, RecordingCopiesNeverReplaceEachOther) {
  const fs::path temp = home_.path() / "temp.wav";
  test::write_wav(temp, 1, 16000, 16, std::vector<double>(1600, 0.25));
  ::chmod(temp.c_str(), 0640);
  const auto original = test::read_file(temp);

  std::set<fs::path> copies;
  // Three saves within one second must still give three distinct files, distinguished by the
  // counter suffix.
  for (int i = 0; i < 3; ++i) {
    auto saved = save_recording_wav(temp);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.value().parent_path(), recordings_dir());
    EXPECT_TRUE(std::regex_match(saved.value().filename().string(), kStampedWav)) << saved.value();
    EXPECT_EQ(test::read_file(saved.value()), original);
    EXPECT_EQ(fs::status(saved.value()).permissions() & fs::perms::all, fs::perms(0640));
    copies.insert(saved.value());
  }
  EXPECT_EQ(copies.size(), 3u);
  EXPECT_EQ(test::read_file(temp), original);  // the source stays as it was
}

// While the copy is still being written nothing stands under a recording's name, so a copy cut
// short by a kill is never taken for a whole recording; afterwards only the finished file is there.
TEST_F(SavedFilesTest, ACopyAppearsUnderItsNameOnlyWhenComplete) {
  const fs::path wav = home_.path() / "whole.wav";
  test::write_wav(wav, 1, 16000, 16, std::vector<double>(48000, 0.25));
  const auto bytes = test::read_file(wav);
  const fs::path fifo = home_.path() / "slow.wav";  // hands the recording over in two halves
  // Reading from a FIFO makes save_recording_wav block after the first half until the second half
  // is written.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::optional<Result<fs::path>> saved;
  std::thread saver([&] { saved.emplace(save_recording_wav(fifo)); });
  {
    std::ofstream feed(fifo, std::ios::binary);
    feed.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2)).flush();
    // The pause gives the saver time to take in the first half before the directory is inspected.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(recordings_dir())) names.push_back(e.path().filename());
    for (const auto& n : names) EXPECT_FALSE(n.ends_with(".wav")) << n;  // only a hidden partial file
    // Closing feed at the end of the block gives the saver end of file.
    feed.write(bytes.data() + bytes.size() / 2, static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
  }
  saver.join();
  ASSERT_TRUE(saved && saved->ok()) << (saved ? saved->error() : "");
  EXPECT_EQ(test::read_file(saved->value()), bytes);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(recordings_dir())) left.push_back(e.path());
  // After success the finished recording is the only entry; no partial file remains.
  EXPECT_EQ(left, std::vector<fs::path>{saved->value()});
}

TEST(FileTimestamp, PadsEveryFieldIncludingTheYear) {
  std::tm t{};
  // Year 999 checks padding to four digits; tm_mon counts from zero, so 2 gives month 03.
  t.tm_year = 999 - 1900, t.tm_mon = 2, t.tm_mday = 7, t.tm_hour = 4, t.tm_min = 5, t.tm_sec = 9;
  EXPECT_EQ(file_timestamp(t), "0999-03-07_04-05-09");
  t.tm_year = 2025 - 1900, t.tm_mon = 11, t.tm_mday = 31, t.tm_hour = 23, t.tm_min = 59, t.tm_sec = 59;
  EXPECT_EQ(file_timestamp(t), "2025-12-31_23-59-59");
}

TEST_F(SavedFilesTest, MissingRecordingCreatesNoCopy) {
  auto saved = save_recording_wav(home_.path() / "gone.wav");
  ASSERT_FALSE(saved.ok());
  // The error is the system text for a missing file, and recordings_dir exists but stays empty.
  EXPECT_EQ(saved.error(), "No such file or directory");
  EXPECT_TRUE(fs::is_empty(recordings_dir()));
}

TEST_F(SavedFilesTest, TranscriptNamesAndContents) {
  // Names are the timestamp plus _<stem>.txt; "/tmp/.." and a stem with invalid UTF-8 fall back to
  // "recording".
  struct Case {
    std::string wav;
    std::string suffix;
  } cases[] = {
      {"/r/2025-03-07_14-05-09.wav", "_2025-03-07_14-05-09.txt"},
      {"/r/a.b.wav", "_a.b.txt"},
      {"/tmp/.hidden", "_.hidden.txt"},
      {"/tmp/..", "_recording.txt"},
      {"/tmp/x\xff.wav", "_recording.txt"},
  };
  // With umask 022 the transcripts are expected at 0644; the previous mask is restored after the
  // loop.
  const ::mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    const std::string text = "Grüße aus dem Test\nzweite Zeile";
    auto saved = save_transcript_txt(c.wav, text);
    ASSERT_TRUE(saved.ok()) << saved.error();
    const std::string name = saved.value().filename().string();
    EXPECT_EQ(saved.value().parent_path(), transcripts_dir());
    EXPECT_TRUE(std::regex_match(name.substr(0, 19), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"))) << name;
    // Cases sharing a stem within one second get "_2", "_3", ... before ".txt".
    const std::string unsuffixed = std::regex_replace(name, std::regex(R"(_\d+\.txt$)"), ".txt");
    EXPECT_TRUE(name.ends_with(c.suffix) || unsuffixed.ends_with(c.suffix)) << name;
    const auto bytes = test::read_file(saved.value());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
    EXPECT_EQ(fs::status(saved.value()).permissions() & fs::perms::all, fs::perms(0644));
  }
  ::umask(old_mask);

  // Empty text still creates a file, of size zero.
  auto empty = save_transcript_txt("/r/x.wav", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(fs::file_size(empty.value()), 0u);

  // Two transcripts of one recording within a second both survive.
  auto first = save_transcript_txt("/r/same.wav", "eins");
  auto second = save_transcript_txt("/r/same.wav", "zwei");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value(), second.value());
  EXPECT_EQ(test::read_file(first.value()), std::vector<char>({'e', 'i', 'n', 's'}));
  EXPECT_EQ(test::read_file(second.value()), std::vector<char>({'z', 'w', 'e', 'i'}));
}

TEST_F(SavedFilesTest, ADataDirectoryThatIsAFileFailsEveryWrite) {
  // A regular file at ~/.quillmar blocks every subdirectory, so all three writers must fail with
  // the "Not a directory" message.
  test::write_file(home_.path() / ".quillmar", {'x'});
  const fs::path temp = home_.path() / "temp.wav";
  test::write_wav(temp, 1, 16000, 16, {0.0});
  auto wav = save_recording_wav(temp);
  auto txt = save_transcript_txt(temp, "x");
  test::RecordingSink sink;
  auto model = download_model("base", sink);
  for (const auto* r : {&wav, &txt, &model}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), "Not a directory");
  }
}

TEST_F(SavedFilesTest, ExistingDirectoriesAreUsedAsTheyAre) {
  // A directory that already exists, and its contents, must be left untouched.
  fs::create_directories(transcripts_dir());
  test::write_file(transcripts_dir() / "keep.txt", {'k'});
  ASSERT_TRUE(save_transcript_txt("/r/a.wav", "t").ok());
  EXPECT_TRUE(fs::exists(transcripts_dir() / "keep.txt"));
}

}  // namespace
}  // namespace quillmar
