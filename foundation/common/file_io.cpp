/*
 * Implements the descriptor and folder helpers. write_all loops over ::write until every byte is
 * out. make_dirs defers to std::filesystem. make_private_dirs builds the path one component at a
 * time, creating each folder with mode 0700.
 */
#include "common/file_io.hpp"

#include <sys/stat.h>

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
      // An interrupted write is retried. A short write only advances the pointer, and the loop
      // sends the rest.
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

Status make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // An empty component, from a trailing '/', adds nothing and is skipped. A successful mkdir
    // needs no further check.
    if (part.empty() || ::mkdir(prefix.c_str(), 0700) == 0) continue;
    // EEXIST is no failure on its own: the existing entry is kept when it is a directory and
    // reported as ENOTDIR otherwise.
    if (errno != EEXIST) return err(system_error_text(errno));
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return err(system_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return err(system_error_text(ENOTDIR));
  }
  return {};
}

}  // namespace quillmar
