#pragma once
// A kept recording named by a page: a regular file directly inside the recordings folder, opened as
// it was checked, so that a folder swapped for a link afterwards redirects nothing.
#include <filesystem>
#include <optional>
#include <string>

#include "common/file_io.hpp"

namespace quillmar {

// The recordings folder and the file in it, both open. Everything after the check (reading, the
// removal) goes through these descriptors.
struct KeptRecording {
  Fd dir;
  Fd file;
  std::string name;
  std::filesystem::path path;  // the checked path, for the transcript's name

  // The file for readers that take a path: the descriptor's own entry.
  std::string reader_path() const { return "/proc/self/fd/" + std::to_string(file.get()); }

  // Removes the entry, if it is still the file that was checked.
  void remove() const;
};

// The file the path names after links and dot entries, if it is a regular file whose parent is the
// (equally resolved) recordings folder; nothing for any other path, a NUL byte in it included.
std::optional<KeptRecording> kept_recording(const std::string& wav_path);

}  // namespace quillmar
