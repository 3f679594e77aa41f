#pragma once
// A recording's temporary WAV file: created under a name of its own in the temporary directory,
// private to the user and kept open, so that the WAV goes into this very file and never through a
// name that another user of a shared temporary directory could have taken or linked.
#include <sys/types.h>

#include <filesystem>

#include "common/file_io.hpp"
#include "common/result.hpp"

namespace quillmar::recorder {

class TempWav {
 public:
  // "{temporary directory}/quillmar-XXXXXX.wav", created empty with mode 0600; a name that is taken,
  // by a file or a link, makes it try another. Failure: the system's text with its error number.
  static Result<TempWav> create();

  TempWav() = default;
  TempWav(TempWav&& other) noexcept;
  TempWav& operator=(TempWav&& other) noexcept;
  TempWav(const TempWav&) = delete;
  TempWav& operator=(const TempWav&) = delete;
  // Removes the file, unless it was kept.
  ~TempWav();

  const std::filesystem::path& path() const { return path_; }
  // The open file, for its writer.
  Fd take_file() { return std::move(file_); }
  // The file outlives this object from here on.
  void keep();

 private:
  void remove();

  std::filesystem::path path_;
  Fd file_;
  bool owned_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace quillmar::recorder
