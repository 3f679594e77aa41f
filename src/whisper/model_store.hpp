#pragma once
// The per-user data directory ("~/.quillmar") and the files kept there: Whisper models, copies of
// recordings and transcripts.
#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/events.hpp"
#include "common/result.hpp"

namespace quillmar {

// "$HOME/.quillmar", else the user database's home, else "./.quillmar"; looked up on every call.
std::filesystem::path data_dir();
std::filesystem::path models_dir();
std::filesystem::path recordings_dir();
std::filesystem::path transcripts_dir();

// One or more ASCII letters, digits, ".", "-" or "_".
bool is_plain_model_name(std::string_view name);

// Fetches ggml-{name}.bin from the model repository into models_dir(), sending
// "model-download-progress" after every read when the length is announced. The file appears under
// its final name only when complete; a failure leaves an existing model untouched. A second
// download of the same model waits until the first has finished. Once `cancel` is set, the
// download stops after the current read and fails, removing its partial file.
Result<std::filesystem::path> download_model(const std::string& model_name, EventSink& events,
                                             const std::atomic<bool>* cancel = nullptr);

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
