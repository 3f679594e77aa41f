#pragma once
// The Whisper models in the per-user data folder ("~/.quillmar/models"), and their download.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/event_sink.hpp"
#include "common/home_dir.hpp"
#include "common/result.hpp"

namespace quillmar {

// data_dir()/"models"; looked up on every call.
std::filesystem::path models_dir();

// A model's file in models_dir(): kModelFilePrefix + name + ".bin" ("ggml-medium.bin").
inline constexpr std::string_view kModelFilePrefix = "ggml-";
std::string model_file_name(std::string_view model_name);

// One or more ASCII letters, digits, ".", "-" or "_".
bool is_plain_model_name(std::string_view name);
// The refusal of a name that is not plain: "Ungültiger Modellname: \"../x\"".
Status check_model_name(std::string_view name);

// Fetches ggml-{name}.bin from the model repository into models_dir(), sending
// "model-download-progress" after every read when the length is announced. The file appears under
// its final name only when complete; a failure leaves an existing model untouched. A second
// download of the same model waits until the first has finished. Once `cancel` is set, the
// download stops within a fraction of a second, even against a server that sends nothing, and
// fails with "Download abgebrochen", removing its partial file. A server that sends no byte for
// `stall_limit` while the download waits fails it with "Download-Fehler: Der Server sendet keine
// Daten mehr (seit 60 s kein Byte)", also removing the partial file; a slow one is never cut.
inline constexpr std::chrono::milliseconds kDownloadStallLimit{60000};
Result<std::filesystem::path> download_model(const std::string& model_name, EventSink& events,
                                             const std::atomic<bool>* cancel = nullptr,
                                             std::chrono::milliseconds stall_limit = kDownloadStallLimit);

}  // namespace quillmar
