#include "common/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillmar {

std::string system_error_text(int error) { return std::strerror(error); }

Status write_all(int fd, const void* bytes, size_t size) {
  const char* data = static_cast<const char*>(bytes);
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

Status make_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(ec.message());
  return {};
}

}  // namespace quillmar
