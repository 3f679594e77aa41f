#pragma once
// German speech made at test time with espeak-ng (voice "de"), and the sox steps that bring it into
// the formats the tests play or feed. Each throws std::runtime_error when a tool fails, unless it
// says otherwise.
#include <filesystem>
#include <string>
#include <vector>

namespace quillmar::test {

// Runs a program of the test machine (espeak-ng, sox, the model writer); throws with its error text
// when it cannot run or fails.
void run_or_throw(const std::string& program, const std::vector<std::string>& args);

// Speech as espeak-ng writes it: 22.05 kHz mono 16-bit.
void write_speech_wav(const std::filesystem::path& path, const std::string& text);

// A few seconds of a meeting's opening words, as write_speech_wav writes them; false when espeak-ng
// fails.
bool make_german_speech(const std::filesystem::path& out);

// Speech to play into a sink: a 48 kHz stereo 16-bit file normalised to -6 dBFS, and its samples
// downmixed to mono (for aligning a recording against it).
struct SpeechFixture {
  std::filesystem::path file;
  std::vector<float> mono;
};
SpeechFixture make_speech(const std::filesystem::path& dir, const std::string& text);

// Sixty seconds at the recorder's format (48 kHz mono 16-bit): one spoken paragraph, repeated.
void write_minute_of_speech(const std::filesystem::path& path);

}  // namespace quillmar::test
