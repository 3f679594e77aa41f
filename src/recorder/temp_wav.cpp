#include "recorder/temp_wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/home_dir.hpp"

namespace quillmar::recorder {

namespace {
Error os_error(int e) { return err(system_error_text(e) + " (os error " + std::to_string(e) + ")"); }
}  // namespace

Result<TempWav> TempWav::create() {
  // mkostemps creates with O_CREAT | O_EXCL and mode 0600: an existing entry, a dangling link
  // included, is never opened, and it retries with other names.
  std::string name = (temp_dir() / "quillmar-XXXXXX.wav").string();
  Fd file(::mkostemps(name.data(), 4, O_CLOEXEC));
  if (file.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    const int e = errno;
    ::unlink(name.c_str());
    return os_error(e);
  }
  TempWav wav;
  wav.path_ = name;
  wav.file_ = std::move(file);
  wav.owned_ = true;
  wav.device_ = st.st_dev;
  wav.inode_ = st.st_ino;
  return wav;
}

TempWav::TempWav(TempWav&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      file_(std::move(other.file_)),
      owned_(std::exchange(other.owned_, false)),
      device_(other.device_),
      inode_(other.inode_) {}

TempWav& TempWav::operator=(TempWav&& other) noexcept {
  if (this == &other) return *this;
  remove();
  path_ = std::exchange(other.path_, {});
  file_ = std::move(other.file_);
  owned_ = std::exchange(other.owned_, false);
  device_ = other.device_;
  inode_ = other.inode_;
  return *this;
}

TempWav::~TempWav() { remove(); }

void TempWav::keep() { owned_ = false; }

void TempWav::remove() {
  if (!owned_) return;
  owned_ = false;
  file_.close();
  // Only the file made here: whatever else stands under the name now stays.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) return;
  (void)::unlink(path_.c_str());
}

}  // namespace quillmar::recorder
