#pragma once
// The whisper.cpp settings of every transcription; benchmarks use them too, so that both sides
// decode the same way.
#include "whisper.h"

namespace quillmar {

whisper_context_params transcription_context_params();
whisper_full_params transcription_full_params();

}  // namespace quillmar
