#pragma once
#include <string>

namespace quillmar {

// Share of 30 ms frames at 16 kHz that the detector classifies as speech; 1.0 when the file
// cannot be measured.
float speech_ratio(const std::string& wav_path);

}  // namespace quillmar
