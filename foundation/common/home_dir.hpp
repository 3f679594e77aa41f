#pragma once
// The user's home directory, the program's data folder in it and the temporary directory, looked up
// on every call. The two home look-ups differ on purpose: see absolute_home_dir.
#include <filesystem>
#include <optional>

namespace quillmar {

// $HOME when set and not empty, else the user database's home when not empty.
std::optional<std::filesystem::path> home_dir();

// The same, each taken only when absolute: the per-user folders (app_folders), and with them the
// file scope and the windows' named folders, are built from it, and a relative home would allow
// paths relative to whatever the working directory is.
std::optional<std::filesystem::path> absolute_home_dir();

// The per-user data folder "~/.quillmar" (models, recordings, transcripts); without a home, the one
// in the working directory ("./.quillmar").
std::filesystem::path data_dir();

// The temporary directory: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace quillmar
