/*
 * Downloads the BlackHole package into a fresh private folder and emits percent progress as it
 * goes. It then hashes the written bytes and compares them with the configured SHA-256 before
 * running the package installer through osascript with administrator rights. The whole sequence
 * runs under one process-wide mutex. The helpers keep the file exclusive to this process and quote
 * the installer path so it cannot change the script.
 */
#include "shell/blackhole_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "common/file_io.hpp"
#include "common/home_dir.hpp"
#include "common/utf8.hpp"
#include "config/settings.hpp"
#include "platform/http/http_client.hpp"
#include "platform/process/process.hpp"
#include "shell/events.hpp"
#include "shell/model_commands.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

// Size of the one buffer used both for the streamed download and for reading the file back to hash
// it.
constexpr size_t kBufferSize = 65536;

// The package's own folder: made afresh and exclusively in the temporary directory, readable by us
// alone, so no other user can have taken the place beforehand or swap the file in it later.
Result<std::filesystem::path> make_package_dir() {
  std::string pattern = (temp_dir() / "quillmar-blackhole-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700, so the
  // pattern string becomes the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return Error{system_error_text(errno)};
  return std::filesystem::path(pattern);
}

// Creates the package file in our folder: exclusively, without following links, readable by us alone.
Result<Fd> create_package_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Error{system_error_text(errno)};
  struct stat st {};
  // After the open, fstat must confirm a regular file owned by our effective user with a single
  // link; a failed fstat or any mismatch is reported with the EEXIST text.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return Error{system_error_text(EEXIST)};
  return fd;
}

// Removes the package and its folder.
void remove_package(const std::filesystem::path& package) {
  ::unlink(package.c_str());
  ::rmdir(package.parent_path().c_str());
}

// SHA-256 of what the open file holds, read back through the descriptor, as lower-case hex.
Result<std::string> sha256_hex(int fd, std::span<std::byte> buffer) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error{"SHA-256 nicht verfügbar"};
  off_t offset = 0;
  for (;;) {
    // pread with an explicit offset hashes from the start of the file, whatever position the
    // writes left on the descriptor.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{system_error_text(errno)};
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    offset += n;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return Error{"SHA-256 nicht verfügbar"};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // Each digest byte becomes two hex digits, high nibble first: a byte 0x3a yields "3a".
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xf]);
  }
  return hex;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    // Only A to F are lowered, which is enough to make a configured hex digest comparable with the
    // lower-case output of sha256_hex.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::uint64_t announced_total(const std::optional<std::string>& content_length) {
  if (!content_length) return 0;
  std::string_view text = *content_length;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that value*10+digit still fits: if value exceeds (max-digit)/10
    // the number would wrap, so 0 is returned instead. Example: "123" builds 1, 12, 123.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::string installer_script(std::string_view package) {
  // Shell single quotes first ('\'' closes, adds a quote, reopens), then the AppleScript string
  // escapes for backslash and double quote.
  std::string shell_quoted;
  for (char c : package) {
    if (c == '\'')
      shell_quoted += "'\\''";
    else
      shell_quoted.push_back(c);
  }
  std::string in_string;
  for (char c : shell_quoted) {
    // Example: the path a'b becomes a'\''b for the shell, then a'\\''b inside the AppleScript
    // string.
    if (c == '\\' || c == '"') in_string.push_back('\\');
    in_string.push_back(c);
  }
  return "do shell script \"installer -pkg '" + in_string + "' -target /\" with administrator privileges";
}

Result<json> install_blackhole_with(EventSink& events) {
  // Two runs would write the same package file.
  std::lock_guard serial(install_mutex());

  platform::http::Request request;
  request.url = settings::blackhole_download_url() + kBlackholePackagePath;
  request.headers = {{"User-Agent", "Quillmar-Desktop"}};
  auto got = platform::http::Client({.extra_ca_file = settings::extra_ca_file()}).get(request);
  if (!got) return Error{"Download-Fehler: " + got.error()};
  platform::http::Response response = std::move(got).value();
  // A missing or malformed Content-Length gives 0, which turns off the percent events during the
  // transfer.
  const std::uint64_t total = announced_total(response.headers().get("content-length"));

  auto dir = make_package_dir();
  if (!dir) return Error{dir.error()};
  const std::filesystem::path package = dir.value() / kBlackholePackageName;
  auto created = create_package_file(package);
  if (!created) {
    ::rmdir(dir.value().c_str());
    return Error{created.error()};
  }
  Fd file = std::move(created).value();

  std::vector<std::byte> buffer(kBufferSize);
  std::uint64_t downloaded = 0;
  for (;;) {
    auto n = response.read(buffer);
    if (!n) return Error{n.error()};
    if (n.value() == 0) break;
    if (auto w = write_all(file.get(), buffer.data(), n.value()); !w) return Error{w.error()};
    downloaded += n.value();
    // Percent is capped at 99 during the transfer, so 100 is sent only once, after the last read;
    // 50 MB of 100 MB gives 50.
    if (total != 0)
      events.emit(events::kBlackholeDownloadProgress, std::min<std::uint64_t>(downloaded * 100 / total, 99));
  }
  events.emit(events::kBlackholeDownloadProgress, 100);

  // The digest is taken before the descriptor is closed because sha256_hex reads the file back
  // through it.
  auto digest = sha256_hex(file.get(), buffer);
  file.close();
  if (!digest) return Error{digest.error()};
  const std::string expected = lower_ascii(settings::blackhole_package_sha256());
  // On a mismatch the package and its folder are removed, so an unverified file never reaches the
  // installer.
  if (digest.value() != expected) {
    remove_package(package);
    return Error{"Prüfsumme des BlackHole-Pakets stimmt nicht (erwartet " + expected + ", erhalten " + digest.value() +
                 ")."};
  }

  const auto run = platform::process::run("osascript",
                                          {"-e", installer_script(utf8::sanitize_bytewise(package.native()))});
  if (!run.ok()) return Error{"osascript-Fehler: " + run.error.message};
  remove_package(package);

  // An unsuccessful run with nothing on stderr is reported as a cancelled installation; otherwise
  // the trimmed stderr text becomes the error.
  if (run.output->success()) {
    events.emit(events::kBlackholeInstallDone, nullptr);
    return json(nullptr);
  }
  const std::string stderr_text = utf8::sanitize_bytewise(run.output->stderr_text);
  const std::string_view reason = utf8::trim(stderr_text);
  if (reason.empty()) return Error{"Installation abgebrochen."};
  return Error{"Installationsfehler: " + std::string(reason)};
}

Result<json> install_blackhole(const CommandContext& ctx) {
  AppEventSink events(ctx.app);
  return install_blackhole_with(events);
}

}  // namespace quillmar
