#pragma once
// Audio fixtures made at test time: conversions with sox (of the speech in common/speech_fixtures)
// and WAV files written directly.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/speech_fixtures.hpp"
#include "wav/wav_writer.hpp"

namespace quillmar::test {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

inline bool run_command(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// sox in.wav [options] out.wav [effects], e.g. options "-r 48000 -c 2 -e floating-point -b 32".
inline bool sox_convert(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& options,
                        const std::string& effects = "") {
  return run_command("sox " + shell_quote(in.string()) + " " + options + " " + shell_quote(out.string()) + " " +
                     effects);
}

// A 16-bit PCM file written with our writer.
inline bool write_i16_wav(const std::filesystem::path& path, uint16_t channels, uint32_t rate,
                          const std::vector<int16_t>& samples) {
  auto w = quillmar::WavWriter::create(path, channels, rate);
  if (!w.ok()) return false;
  if (!w.value().write_samples(samples.data(), samples.size()).ok()) return false;
  return w.value().finalize().ok();
}

}  // namespace quillmar::test
