#pragma once
// An owned POSIX file descriptor, whole writes, folder creation and the system's error texts.
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace quillmar {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  // Hands the descriptor over (for a close whose result counts).
  int release() { return std::exchange(fd_, -1); }
  // Closes early, where the result does not count.
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// The system's text for an errno value.
std::string system_error_text(int error);

// All `size` bytes, through short writes and interruptions; the system's text on failure.
Status write_all(int fd, const void* data, size_t size);

// The folder and any missing parents (0777 reduced by the umask); the library's text on failure.
Status make_dirs(const std::filesystem::path& dir);

// The same, each folder it makes private to the user (0700); folders that exist stay as they are.
// The system's text on failure.
Status make_private_dirs(const std::filesystem::path& dir);

}  // namespace quillmar
