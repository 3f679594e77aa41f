// The end of the program while a stop still transcribes: closing the last window ends the
// process within moments, and the recording stays in the recordings folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "recording_support.hpp"
#include "recordings/recordings.hpp"
#include "shell/shell_harness.hpp"
#include "whisper/whisper_runner.hpp"

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs `body` in a child process (the test process is still single-threaded here) and waits until
// it ends; its exit status, or nullopt when it had not ended after `limit` (it is killed then).
std::optional<int> in_child(const std::function<int()>& body, std::chrono::seconds limit) {
  const pid_t pid = ::fork();
  // The child ends as the program does, statics included: the recorder's buffer releases are joined
  // there, and a sanitizer would report them as leaked threads otherwise.
  if (pid == 0) std::exit(body());
  if (pid < 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RecordingEnd, ClosingTheLastWindowDuringATranscriptionEndsTheProcessAndKeepsTheRecording) {
  require_server();
  TempDir out;
  const fs::path result_file = out.path() / "result.json";
  const fs::path screenshot = fs::path(QUILLMAR_BINARY_DIR) / "screenshots" / "recording" /
                              "closing-while-transcribing.png";

  const auto ended = in_child(
      [&]() -> int {
        SwVersStandIn no_sw_vers("", true);
        TempDir tmp;
        ScopedEnv tmpdir("TMPDIR", tmp.path().string());
        ShellHarness h;
        // Held until the program cancels it, as whisper.cpp's abort callback would end it.
        std::atomic<bool> transcribing{false};
        std::string temp_wav;
        std::mutex wav_mutex;
        install_transcriber([&](const WhisperRunner& runner, const std::string& wav) -> Result<std::string> {
          {
            std::lock_guard hold(wav_mutex);
            temp_wav = wav;
          }
          transcribing = true;
          while (!runner.cancelled()) std::this_thread::sleep_for(20ms);
          return err(kTranscriptionCancelled);
        });
        h.set_local_page(R"JS(
(async () => {
  await call('set_audio_input', {deviceName: 'Virtual Microphone'});
  window.__started = await call('start_recording');
  while (!window.__go) await new Promise((d) => setTimeout(d, 50));
  call('stop_recording');
})();
)JS");
        bool fed = false, closed = false, gave_up = false;
        std::atomic<bool> shot{false};
        std::optional<std::chrono::steady_clock::time_point> closed_at;
        auto ran = h.run_until(
            "the end of the loop after the last window was closed",
            [&](webview::AppHandle& app) {
              auto main = app.get_window("main");
              if (!fed) {
                auto rec = h.state()->current_recorder.lock();
                if (!rec->has_value() || (*rec)->mic_buffer()->size() == 0) return false;
                fed = true;
                if (main) main->eval("window.__go = true");
              }
              if (transcribing && !closed && main) {
                main->snapshot([&](Result<std::vector<std::uint8_t>> png) {
                  if (png.ok()) {
                    fs::create_directories(screenshot.parent_path());
                    std::ofstream(screenshot, std::ios::binary)
                        .write(reinterpret_cast<const char*>(png.value().data()),
                               static_cast<std::streamsize>(png.value().size()));
                  }
                  shot = true;
                });
                if (!wait_until(
                        "the screenshot of main", [&] { return shot.load(); }, 30s))
                  return false;
                closed = main->close().ok();
                closed_at = std::chrono::steady_clock::now();
              }
              // A hang guard only: closing the last window is to end the loop by itself.
              gave_up = closed_at && std::chrono::steady_clock::now() - *closed_at > 60s;
              return gave_up;
            },
            240s);
        std::lock_guard hold(wav_mutex);
        json result{{"ran", ran.ok() ? "" : ran.error()},
                    {"transcribing", transcribing.load()},
                    {"closed", closed},
                    {"gave_up", gave_up},
                    {"recordings", names_in(recordings_dir(), ".wav")},
                    {"temp_wav_left", !temp_wav.empty() && fs::exists(temp_wav)},
                    {"recording", h.state()->is_recording.peek()}};
        std::ofstream(result_file) << result.dump();
        install_transcriber({});
        return 0;
      },
      300s);
  ASSERT_TRUE(ended.has_value()) << "the process did not end after its last window was closed during a transcription";
  ASSERT_EQ(*ended, 0);
  const json r = json::parse(read_text(result_file));
  EXPECT_EQ(r["ran"], "");
  ASSERT_TRUE(r["transcribing"]) << r.dump();
  EXPECT_TRUE(r["closed"]) << r.dump();
  EXPECT_FALSE(r["gave_up"]) << "the loop went on after the last window was closed: " << r.dump();
  EXPECT_EQ(r["recordings"].size(), 1u) << "the recording is kept in the recordings folder: " << r.dump();
  EXPECT_FALSE(r["temp_wav_left"]) << r.dump();
  EXPECT_FALSE(r["recording"]) << r.dump();
}

}  // namespace
}  // namespace quillmar::test
