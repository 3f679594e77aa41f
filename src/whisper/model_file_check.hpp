#pragma once
// whisper.cpp trusts its model file: a cut-off header, odd dimensions or trailing bytes can make it
// abort, crash or hang. This walks the whole ggml layout the way its loader reads it and refuses
// anything the loader could not take safely.
#include <filesystem>

#include "common/result.hpp"

namespace quillmar {

// Ok when the file is a complete, consistent ggml Whisper model; otherwise the reason, in German
// for the user ("dem Vokabular fehlt das Token \" \"").
Status check_model_file(const std::filesystem::path& path);

}  // namespace quillmar
