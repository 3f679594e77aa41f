#include "recordings/recordings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "common/debug_format.hpp"
#include "common/file_io.hpp"
#include "common/home_dir.hpp"
#include "common/log.hpp"
#include "common/path_names.hpp"
#include "common/utf8.hpp"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

constexpr size_t kCopyBufferSize = 65536;

std::string timestamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return file_timestamp(local);
}

// "{base}{ext}", then "{base}_2{ext}", ...: the first name that does not exist yet, created with
// O_EXCL so that two savers in the same second never share a file.
Result<std::pair<int, fs::path>> create_unique(const fs::path& dir, const std::string& base, const std::string& ext,
                                               mode_t mode) {
  for (unsigned n = 1;; ++n) {
    const fs::path candidate = dir / (n == 1 ? base + ext : base + "_" + std::to_string(n) + ext);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair<int, fs::path>{fd, candidate};
    if (errno != EEXIST || n == 10000) return err(system_error_text(errno));
  }
}

// Gives the finished file at `from` the first free name of "{base}{ext}", "{base}_2{ext}", ...
// without ever replacing a file that is there.
Result<fs::path> publish_unique(const fs::path& from, const fs::path& dir, const std::string& base,
                                const std::string& ext) {
  for (unsigned n = 1;; ++n) {
    const fs::path candidate = dir / (n == 1 ? base + ext : base + "_" + std::to_string(n) + ext);
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without RENAME_NOREPLACE: a hard link also refuses an existing name.
      rc = ::link(from.c_str(), candidate.c_str());
      if (rc == 0) ::unlink(from.c_str());
    }
    if (rc == 0) return candidate;
    if (errno != EEXIST || n == 10000) return err(system_error_text(errno));
  }
}

// Kernel-side copy where the file systems allow it, else through a small buffer.
Status copy_contents(int from, int to) {
  bool kernel_copy = true;
  std::unique_ptr<char[]> buffer;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return err(system_error_text(errno));
      kernel_copy = false;
      buffer = std::make_unique<char[]>(kCopyBufferSize);
    }
    const ssize_t n = ::read(from, buffer.get(), kCopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_error_text(errno));
    }
    if (n == 0) return {};
    if (auto st = write_all(to, buffer.get(), static_cast<size_t>(n)); !st) return st;
  }
}

}  // namespace

fs::path recordings_dir() { return data_dir() / "recordings"; }
fs::path transcripts_dir() { return data_dir() / "transcripts"; }

std::string file_timestamp(const std::tm& local) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

Result<fs::path> save_recording_wav(const fs::path& temp_wav) {
  const fs::path dir = recordings_dir();
  // Meetings and their transcripts: a home folder is not always private.
  if (auto st = make_private_dirs(dir); !st) return Error{st.error()};
  const std::string stamp = timestamp_now();

  Fd source(::open(temp_wav.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return err(system_error_text(errno));
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return err(system_error_text(errno));
  if (S_ISDIR(info.st_mode)) return err(system_error_text(EISDIR));

  // A copy cut short (a kill, a full disk) must never stand under a recording's name: its header
  // would still claim the whole length. Hidden and without ".wav" until complete.
  std::string part_name = (dir / ("." + stamp + ".wav.partXXXXXX")).native();
  Fd copy(::mkostemp(part_name.data(), O_CLOEXEC));
  if (copy.get() < 0) return err(system_error_text(errno));
  const fs::path part(part_name);
  Status copied = copy_contents(source.get(), copy.get());
  if (copied && ::fchmod(copy.get(), info.st_mode & 0777) != 0) copied = err(system_error_text(errno));
  if (copied && ::fsync(copy.get()) != 0) copied = err(system_error_text(errno));
  if (copied && ::close(copy.release()) != 0) copied = err(system_error_text(errno));
  Result<fs::path> target = copied ? publish_unique(part, dir, stamp, ".wav") : Result<fs::path>(Error{copied.error()});
  if (!target) {
    ::unlink(part.c_str());
    return Error{target.error()};
  }
  log::get(log::kWhisper)->info("Recording saved: {}", debug_path(target.value()));
  return target.value();
}

Result<fs::path> save_transcript_txt(const fs::path& wav_path, std::string_view text) {
  const fs::path dir = transcripts_dir();
  if (auto st = make_private_dirs(dir); !st) return Error{st.error()};
  const std::string stamp = timestamp_now();

  std::string stem = "recording";
  if (auto s = path_file_stem(wav_path); s && utf8::is_valid(*s)) stem = *s;

  auto created = create_unique(dir, stamp + "_" + stem, ".txt", 0666);
  if (!created) return Error{created.error()};
  Fd file(created.value().first);
  const fs::path& target = created.value().second;
  if (auto st = write_all(file.get(), text.data(), text.size()); !st) {
    ::unlink(target.c_str());
    return Error{st.error()};
  }
  if (::close(file.release()) != 0) {
    const int e = errno;
    ::unlink(target.c_str());
    return err(system_error_text(e));
  }
  log::get(log::kWhisper)->info("Transcript saved: {}", debug_path(target));
  return target;
}

}  // namespace quillmar
