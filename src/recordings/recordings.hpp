#pragma once
// The folders of kept recordings and of transcripts in the data folder, and the saving of files there.
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmar {

// data_dir()/"recordings" and data_dir()/"transcripts"; looked up on every call.
std::filesystem::path recordings_dir();
std::filesystem::path transcripts_dir();

// "%Y-%m-%d_%H-%M-%S" with the year padded to four digits ("0999-..."), as file names carry it.
std::string file_timestamp(const std::tm& local);

// Copies a finished recording to recordings_dir()/"{timestamp}.wav" ("{timestamp}_2.wav", ... when
// that name is taken). The copy is written under a hidden temporary name and appears under its
// final name only when complete and on disk.
Result<std::filesystem::path> save_recording_wav(const std::filesystem::path& temp_wav);

// Writes the text to transcripts_dir()/"{timestamp}_{recording stem}.txt" (with "_2", ... before
// ".txt" when that name is taken).
Result<std::filesystem::path> save_transcript_txt(const std::filesystem::path& wav_path, std::string_view text);

}  // namespace quillmar
