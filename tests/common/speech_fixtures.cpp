/*
 * Produces German speech fixtures by running espeak-ng and sox as child processes and reading a
 * mono WAV back as float samples. Every tool call goes through run_or_throw, so failures surface
 * as std::runtime_error, and only make_german_speech turns that into false. make_speech chains
 * three files in dir, each step reading the one before.
 */
#include "common/speech_fixtures.hpp"

#include <stdexcept>

#include "platform/process/process.hpp"
#include "support/wav_reader.hpp"

namespace quillmar::test {

namespace fs = std::filesystem;

// Separates a program that could not be started (its error message) from one that ran and failed
// (its standard error text).
void run_or_throw(const std::string& program, const std::vector<std::string>& args) {
  auto result = platform::process::run(program, args);
  if (!result.ok()) throw std::runtime_error(program + ": " + result.error.message);
  if (!result.output->success()) throw std::runtime_error(program + " failed: " + result.output->stderr_text);
}

namespace {

std::vector<float> mono_samples(const fs::path& path) {
  auto reader = WavReader::open(path);
  if (!reader.ok()) throw std::runtime_error("reading " + path.string() + ": " + reader.error());
  std::vector<float> out;
  // Divides by 32767, so 32767 maps to 1.0 and -32768 to about -1.00003.
  for (int16_t s : reader.value().read_i16()) out.push_back(static_cast<float>(s) / 32767.0f);
  return out;
}

}  // namespace

void write_speech_wav(const fs::path& path, const std::string& text) {
  run_or_throw("espeak-ng", {"-v", "de", "-w", path.string(), text});
}

bool make_german_speech(const fs::path& out) {
  try {
    write_speech_wav(out,
                     "Guten Morgen. Heute besprechen wir den Plan für das nächste Quartal, "
                     "die Zahlen des letzten Monats und die offenen Fragen zum Projekt.");
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

SpeechFixture make_speech(const fs::path& dir, const std::string& text) {
  const fs::path raw = dir / "speech-raw.wav", file = dir / "speech.wav", mono = dir / "speech-mono.wav";
  write_speech_wav(raw, text);
  run_or_throw("sox", {raw.string(), "-r", "48000", "-c", "2", "-b", "16", file.string(), "norm", "-6"});
  // Downmixes the normalised 48 kHz file, not the raw one, so the samples match what is played.
  run_or_throw("sox", {file.string(), "-c", "1", mono.string()});
  return {file, mono_samples(mono)};
}

void write_minute_of_speech(const fs::path& path) {
  const fs::path raw = path.parent_path() / (path.stem().string() + "-raw.wav");
  write_speech_wav(raw,
                   "Guten Morgen zusammen. Wir besprechen heute den Zeitplan, die Kosten und die "
                   "nächsten Schritte für das Projekt im kommenden Quartal.");
  // repeat 20 appends twenty more copies, then trim 0 60 keeps the first sixty seconds.
  run_or_throw("sox",
               {raw.string(), "-r", "48000", "-c", "1", "-b", "16", path.string(), "repeat", "20", "trim", "0", "60"});
}

}  // namespace quillmar::test
