#include "whisper/model_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/debug_format.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "platform/http/http_client.hpp"
#include "url/redact.hpp"

namespace quillmar {
namespace fs = std::filesystem;
namespace {

constexpr size_t kCopyBufferSize = 65536;
constexpr const char* kCancelled = "Download abgebrochen";
constexpr auto kLockRetry = std::chrono::milliseconds(50);

// The partial file of a download, also the lock that keeps a second download of the same model
// waiting. The lock is good only while the name still points at the locked file; a holder that
// finishes renames or removes it, so a waiter then starts over with a fresh file.
// Waiting for the lock stops once `cancel` is set.
Result<int> open_locked_partial(const fs::path& part, const std::atomic<bool>* cancel) {
  for (;;) {
    const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return err(system_error_text(errno));
    int rc;
    for (;;) {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
      if (rc == 0 || (errno != EWOULDBLOCK && errno != EINTR)) break;
      if (cancel != nullptr && cancel->load()) {
        ::close(fd);
        return err(kCancelled);
      }
      std::this_thread::sleep_for(kLockRetry);
    }
    if (rc != 0) {
      const int e = errno;
      ::close(fd);
      return err(system_error_text(e));
    }
    struct stat held {
    }, named{};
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

// What the user reads when the repository stopped sending in the middle of a download.
std::string stalled_message(std::chrono::milliseconds limit) {
  return "Download-Fehler: Der Server sendet keine Daten mehr (seit " + platform::http::stall_span(limit) +
         " kein Byte)";
}

}  // namespace

fs::path models_dir() { return data_dir() / "models"; }

std::string model_file_name(std::string_view model_name) {
  return std::string(kModelFilePrefix) + std::string(model_name) + ".bin";
}

Status check_model_name(std::string_view name) {
  if (!is_plain_model_name(name)) return err("Ungültiger Modellname: " + debug_quote(name));
  return {};
}

bool is_plain_model_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<fs::path> download_model(const std::string& model_name, EventSink& events, const std::atomic<bool>* cancel,
                                std::chrono::milliseconds stall_limit) {
  if (auto valid = check_model_name(model_name); !valid) return Error{valid.error()};

  const fs::path dir = models_dir();
  if (auto st = make_dirs(dir); !st) return Error{st.error()};

  const std::string file_name = model_file_name(model_name);
  const std::string url = settings::model_repository_url() + "/resolve/main/" + file_name;
  const fs::path target = dir / file_name;
  const fs::path part = dir / (file_name + ".part");
  auto log = log::get(log::kWhisper);
  log->info("Downloading model {} from {}", model_name, url::redact_url(url));

  auto locked = open_locked_partial(part, cancel);
  if (!locked) return Error{locked.error()};
  Fd file(locked.value());
  // Until the rename below, every way out removes the partial file and keeps the old model.
  // A transfer aborted for the end of the program says so rather than what libcurl saw.
  auto fail = [&](std::string message) -> Result<fs::path> {
    ::unlink(part.c_str());
    return err(cancel != nullptr && cancel->load() ? std::string(kCancelled) : std::move(message));
  };

  const platform::http::Client client({.extra_ca_file = settings::extra_ca_file(), .stall_limit = stall_limit});
  auto response = client.get(platform::http::Request{.url = url, .headers = {}, .cancel = cancel});
  if (!response) {
    if (platform::http::is_stall_failure(response.error(), stall_limit)) return fail(stalled_message(stall_limit));
    return fail("Download-Fehler: " + response.error());
  }

  const uint64_t total = announced_length(response.value().headers().get("content-length"));

  std::vector<std::byte> buffer(kCopyBufferSize);
  uint64_t downloaded = 0;
  for (;;) {
    // The program is ending: the partial file goes, the old model stays.
    if (cancel != nullptr && cancel->load()) return fail(kCancelled);
    auto n = response.value().read(buffer);
    if (!n) {
      if (platform::http::is_stall_failure(n.error(), stall_limit)) return fail(stalled_message(stall_limit));
      return fail(n.error());
    }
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

}  // namespace quillmar
