// Re-transcription of a kept recording while its folder is swapped for a link, and paths that
// carry a NUL byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/recording_sink.hpp"
#include "common/test_env.hpp"
#include "recording/transcriber_stand_in.hpp"
#include "recordings/recordings.hpp"
#include "shell/app_state.hpp"
#include "shell/stop_commands.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

const std::string kSoundText = "Das Protokoll der Sitzung ist fertig und wurde verschickt.";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Retranscribe : public ::testing::Test {
 protected:
  test::TempDir home;
  test::TempDir outside;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  AppState state{WhisperRunner(), test::switchable_transcriber()};
  test::RecordingSink events;
  fs::path recording = recordings_dir() / "2026-01-05_10-00-00.wav";

  void SetUp() override {
    write(recording, "RECORDING");
    write(outside.path() / recording.filename(), "OUTSIDE");
  }
  ~Retranscribe() override { test::install_transcriber({}); }
};

// The recordings folder becomes a link to another folder during the transcription: the text is
// made from the checked file, and the file removed after the sound result is that one, never the
// file of the same name behind the link.
TEST_F(Retranscribe, FolderSwappedForALinkDuringTheTranscription) {
  const fs::path real = recordings_dir().parent_path() / "recordings.moved";
  std::string heard;
  test::install_transcriber([&](const WhisperRunner&, const std::string& wav) -> Result<std::string> {
    fs::rename(recordings_dir(), real);
    fs::create_directory_symlink(outside.path(), recordings_dir());
    heard = read(wav);
    return kSoundText;
  });

  auto result = retranscribe(state, events, recording.string());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result.value().hallucination);
  EXPECT_EQ(result.value().wav_path, recording.string());
  EXPECT_EQ(heard, "RECORDING");
  EXPECT_EQ(read(outside.path() / recording.filename()), "OUTSIDE") << "a file outside was touched";
  EXPECT_FALSE(fs::exists(real / recording.filename())) << "the checked recording should be gone";
  // The transcript is named after the recording, not after the descriptor it was read through.
  bool named = false;
  for (const auto& e : fs::directory_iterator(transcripts_dir()))
    named = named || e.path().filename().string().ends_with("_2026-01-05_10-00-00.txt");
  EXPECT_TRUE(named);
}

// A NUL byte cuts the C path short: the part before it names the kept recording, the whole text
// does not. Refused like a missing recording; nothing is transcribed or removed.
TEST_F(Retranscribe, PathWithANulByteIsRefused) {
  int calls = 0;
  test::install_transcriber([&](const WhisperRunner&, const std::string&) -> Result<std::string> {
    ++calls;
    return kSoundText;
  });
  for (const std::string& tail : {std::string("\0", 1), std::string("\0.ignored", 9)}) {
    const std::string path = recording.string() + tail;
    auto result = retranscribe(state, events, path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Aufnahme nicht mehr gefunden: " + path);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(read(recording), "RECORDING");
}

}  // namespace
}  // namespace quillmar
