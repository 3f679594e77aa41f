#include "recordings/kept_recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "recordings/recordings.hpp"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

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

}  // namespace

void KeptRecording::remove() const {
  struct stat opened {
  }, named{};
  if (::fstat(file.get(), &opened) != 0) return;
  if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return;
  (void)::unlinkat(dir.get(), name.c_str(), 0);
}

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

}  // namespace quillmar
