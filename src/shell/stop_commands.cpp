#include "shell/stop_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "recorder/recorder.hpp"
#include "shell/app_state.hpp"
#include "shell/events.hpp"
#include "shell/model_commands.hpp"
#include "whisper/hallucination.hpp"
#include "whisper/model_store.hpp"
#include "whisper/unicode_text.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::mutex g_transcriber_mutex;
std::shared_ptr<const Transcriber> g_transcriber;

Result<std::string> transcribe(const WhisperRunner& runner, const fs::path& wav) {
  std::shared_ptr<const Transcriber> override_fn;
  {
    std::lock_guard hold(g_transcriber_mutex);
    override_fn = g_transcriber;
  }
  if (override_fn) return (*override_fn)(runner, wav.string());
  return runner.transcribe(wav.string());
}

std::string path_text(const fs::path& path) {
  std::string out;
  for (char32_t c : whisper_text::decode_utf8(path.native())) whisper_text::append_utf8(out, c);
  return out;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A sound text is saved and announced, and the recording it came from is then no longer needed.
void finish_sound_text(EventSink& events, const fs::path& recording, const std::string& text) {
  if (auto saved = save_transcript_txt(recording, text)) {
    events.emit(events::kTranscriptSaved, path_text(saved.value()));
  }
  remove_quietly(recording);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A folder opened by walking its (resolved) path from the root one name at a time, never through
// a link: a folder swapped for a link after the path was resolved is not entered.
Fd open_directory_without_links(const fs::path& resolved) {
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : resolved.relative_path()) {
    if (dir.get() < 0) break;
    dir = Fd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

// A kept recording as it was checked: the recordings directory and the file in it, both open.
// Everything after the check (the transcription, the removal) goes through these descriptors, so
// a swap of a folder for a link after the check redirects nothing.
struct KeptRecording {
  Fd dir;
  Fd file;
  std::string name;
  fs::path path;  // the checked path, for the transcript's name

  // The file for readers that take a path: the descriptor's own entry.
  std::string reader_path() const { return "/proc/self/fd/" + std::to_string(file.get()); }

  // Removes the entry, if it is still the file that was checked.
  void remove() const {
    struct stat opened {}, named {};
    if (::fstat(file.get(), &opened) != 0) return;
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return;
    (void)::unlinkat(dir.get(), name.c_str(), 0);
  }
};

// The file the path names after links and dot entries, if it is a regular file whose parent is
// the (equally resolved) recordings directory; opened as it was checked.
std::optional<KeptRecording> kept_recording(const std::string& wav_path) {
  // The C path would end at a NUL byte and name another file than the text does.
  if (wav_path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::path dir = fs::canonical(recordings_dir(), ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(fs::path(wav_path), ec);
  if (ec) return std::nullopt;
  // Path comparison is by components: "recordings_evil" is not "recordings".
  if (file.parent_path() != dir || !file.has_filename()) return std::nullopt;

  KeptRecording kept;
  kept.dir = open_directory_without_links(dir);
  if (kept.dir.get() < 0) return std::nullopt;
  kept.name = file.filename().string();
  // Non-blocking, so a FIFO under that name cannot hold the worker; only a regular file is taken.
  kept.file = Fd(::openat(kept.dir.get(), kept.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (kept.file.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(kept.file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  kept.path = file;
  return kept;
}

}  // namespace

void set_transcriber_for_tests(Transcriber transcriber) {
  auto next = transcriber ? std::make_shared<const Transcriber>(std::move(transcriber)) : nullptr;
  std::lock_guard hold(g_transcriber_mutex);
  g_transcriber = std::move(next);
}

Result<RecordingResult> stop_and_transcribe(AppState& state, EventSink& events) {
  // Held to the end, the transcription included: every recording command waits for this stop.
  auto recording = state.is_recording.lock();
  if (!*recording) return err("Keine laufende Aufnahme.");
  std::optional<recorder::AudioRecorder> rec = std::exchange(*state.current_recorder.lock(), std::nullopt);
  if (!rec) return err("Recorder nicht initialisiert.");

  const bool dual = rec->dual();
  auto stopped = std::move(*rec).stop();
  rec.reset();
  *recording = false;
  *state.is_paused.lock() = false;
  if (!stopped) return err(stopped.error());
  const fs::path temp_wav = std::move(stopped).value();

  // Without a copy the temporary WAV is the only file of the recording: it takes the copy's
  // place, so it is kept or removed as the copy would be.
  auto copied = save_recording_wav(temp_wav);
  const bool have_copy = copied.ok();
  const fs::path recording_file = have_copy ? copied.value() : temp_wav;

  RecordingResult result;
  result.wav_path = path_text(recording_file);
  result.dual_stream = dual;

  events.emit(events::kTranscribeStatus, "Transkribiere…");
  Result<std::string> text = Error{};
  {
    auto runner = state.whisper_runner.lock();
    text = transcribe(*runner, temp_wav);
  }
  if (!text) return err(text.error());
  result.text = std::move(text).value();

  if (have_copy) remove_quietly(temp_wav);
  result.hallucination = is_hallucination(result.text);
  if (!result.hallucination) finish_sound_text(events, recording_file, result.text);
  return result;
}

Result<RecordingResult> retranscribe(AppState& state, EventSink& events, const std::string& wav_path) {
  const auto kept = kept_recording(wav_path);
  if (!kept) return err("Aufnahme nicht mehr gefunden: " + wav_path);

  events.emit(events::kTranscribeStatus, "Transkribiere erneut…");
  Result<std::string> text = Error{};
  {
    auto runner = state.whisper_runner.lock();
    text = transcribe(*runner, kept->reader_path());
  }
  if (!text) return err(text.error());

  RecordingResult result;
  result.text = std::move(text).value();
  result.wav_path = wav_path;
  result.hallucination = is_hallucination(result.text);
  if (!result.hallucination) {
    if (auto saved = save_transcript_txt(kept->path, result.text)) {
      events.emit(events::kTranscriptSaved, path_text(saved.value()));
    }
    kept->remove();
  }
  return result;
}

Result<json> stop_recording(const CommandContext& ctx) {
  AppEventSink events(ctx.app);
  auto result = stop_and_transcribe(*ctx.state, events);
  if (!result) return err(result.error());
  return to_json(result.value());
}

Result<json> retranscribe_recording(const CommandContext& ctx) {
  AppEventSink events(ctx.app);
  auto result = retranscribe(*ctx.state, events, ctx.args.string("wavPath"));
  if (!result) return err(result.error());
  return to_json(result.value());
}

}  // namespace quillmar
