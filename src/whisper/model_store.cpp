#include "whisper/model_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "platform/http/http_client.hpp"
#include "whisper/path_names.hpp"
#include "whisper/unicode_text.hpp"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

constexpr size_t kCopyBufferSize = 65536;

std::string system_error_text(int error) { return std::strerror(error); }

std::optional<std::string> home_from_user_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::nullopt;
    return std::string(found->pw_dir);
  }
}

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home);
  if (auto from_db = home_from_user_database()) return fs::path(*from_db);
  return fs::path(".");
}

Status make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 reduced by the umask
  if (ec) return err(ec.message());
  return {};
}

std::string timestamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return file_timestamp(local);
}

// "{base}{ext}", then "{base}_2{ext}", ...: the first name that does not exist yet, created with
// O_EXCL so that two savers in the same second never share a file.
Result<std::pair<int, fs::path>> create_unique(const fs::path& dir, const std::string& base,
                                               const std::string& ext, mode_t mode) {
  for (unsigned n = 1;; ++n) {
    const fs::path candidate = dir / (n == 1 ? base + ext : base + "_" + std::to_string(n) + ext);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair<int, fs::path>{fd, candidate};
    if (errno != EEXIST || n == 10000) return err(system_error_text(errno));
  }
}

Status write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_error_text(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_;
};

// The partial file of a download, also the lock that keeps a second download of the same model
// waiting. The lock is good only while the name still points at the locked file; a holder that
// finishes renames or removes it, so a waiter then starts over with a fresh file.
Result<int> open_locked_partial(const fs::path& part) {
  for (;;) {
    const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return err(system_error_text(errno));
    int rc;
    do rc = ::flock(fd, LOCK_EX); while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int e = errno;
      ::close(fd);
      return err(system_error_text(e));
    }
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::stat(part.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      if (::ftruncate(fd, 0) != 0) {
        const int e = errno;
        ::unlink(part.c_str());
        ::close(fd);
        return err(system_error_text(e));
      }
      return fd;
    }
    ::close(fd);
  }
}

// An unsigned 64-bit decimal with at most one leading "+"; anything else means "not announced".
uint64_t announced_length(const std::optional<std::string>& value) {
  if (!value) return 0;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t total = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (total > (UINT64_MAX - digit) / 10) return 0;
    total = total * 10 + digit;
  }
  return total;
}

}  // namespace

std::string file_timestamp(const std::tm& local) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

fs::path data_dir() { return home_dir() / ".quillmar"; }
fs::path models_dir() { return data_dir() / "models"; }
fs::path recordings_dir() { return data_dir() / "recordings"; }
fs::path transcripts_dir() { return data_dir() / "transcripts"; }

bool is_plain_model_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<fs::path> download_model(const std::string& model_name, EventSink& events, const std::atomic<bool>* cancel) {
  if (!is_plain_model_name(model_name)) return err("Ungültiger Modellname: " + debug_quote(model_name));

  const fs::path dir = models_dir();
  if (auto st = make_dir(dir); !st) return Error{st.error()};

  const std::string file_name = "ggml-" + model_name + ".bin";
  const std::string url = settings::model_repository_url() + "/resolve/main/" + file_name;
  const fs::path target = dir / file_name;
  const fs::path part = dir / (file_name + ".part");
  auto log = log::get(log::kWhisper);
  log->info("Downloading model {} from {}", model_name, platform::http::redact_url(url));

  auto locked = open_locked_partial(part);
  if (!locked) return Error{locked.error()};
  Fd file(locked.value());
  // Until the rename below, every way out removes the partial file and keeps the old model.
  auto fail = [&](std::string message) -> Result<fs::path> {
    ::unlink(part.c_str());
    return err(std::move(message));
  };

  const platform::http::Client client;
  auto response = client.get(platform::http::Request{url, {}});
  if (!response) return fail("Download-Fehler: " + response.error());

  const uint64_t total = announced_length(response.value().headers().get("content-length"));

  std::vector<std::byte> buffer(kCopyBufferSize);
  uint64_t downloaded = 0;
  for (;;) {
    // The program is ending: the partial file goes, the old model stays.
    if (cancel != nullptr && cancel->load()) return fail("Download abgebrochen");
    auto n = response.value().read(buffer);
    if (!n) return fail(n.error());
    if (n.value() == 0) break;
    if (auto st = write_all(file.get(), reinterpret_cast<const char*>(buffer.data()), n.value()); !st)
      return fail(st.error());
    downloaded += n.value();
    if (total != 0) {
      // libcurl stops at the announced length, so more than 100 only comes from other framing.
      const uint64_t percent = std::min<uint64_t>(downloaded * 100 / total, 100);
      events.emit("model-download-progress", nlohmann::json(static_cast<uint8_t>(percent)));
    }
  }

  if (::fsync(file.get()) != 0) return fail(system_error_text(errno));
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(system_error_text(errno));
  log->info("Model downloaded: {}", debug_path(target));
  return target;
}

Result<fs::path> save_recording_wav(const fs::path& temp_wav) {
  const fs::path dir = recordings_dir();
  if (auto st = make_dir(dir); !st) return Error{st.error()};
  const std::string stamp = timestamp_now();

  Fd source(::open(temp_wav.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return err(system_error_text(errno));
  struct stat info{};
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
  if (auto st = make_dir(dir); !st) return Error{st.error()};
  const std::string stamp = timestamp_now();

  std::string stem = "recording";
  if (auto s = path_file_stem(wav_path); s && !whisper_text::check_utf8(*s)) stem = *s;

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
