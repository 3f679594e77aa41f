#pragma once
// Helpers for the capture tests: noise fixtures made with sox (speech is in common/speech_fixtures),
// the private PulseAudio server's controls, and alignment of a recording against its fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/log_capture.hpp"
#include "common/speech_fixtures.hpp"
#include "common/test_env.hpp"
#include "common/wait.hpp"
#include "platform/process/process.hpp"
#include "support/wav_reader.hpp"

namespace quillmar::test {

namespace fs = std::filesystem;
namespace proc = quillmar::platform::process;

inline std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto r = proc::run(program, args);
  EXPECT_TRUE(r.ok() && r.output->success())
      << program << " failed: " << (r.ok() ? r.output->stderr_text : r.error.message);
  return r.ok() ? r.output->stdout_text : std::string();
}

// The harness's server must answer; a test that needs it fails loudly otherwise.
inline void require_server() {
  const char* server = std::getenv("PULSE_SERVER");
  auto r = proc::run("pactl", {"info"});
  ASSERT_TRUE(r.ok() && r.output->success())
      << "PulseAudio server unreachable (PULSE_SERVER=" << (server ? server : "unset")
      << "); run the tests through scripts/harness/run-tests";
}

// A stand-in `sw_vers` on PATH that prints the given text (nothing on PATH with `absent`).
class SwVersStandIn {
 public:
  explicit SwVersStandIn(const std::string& output, bool absent = false)
      : path_env_("PATH", (absent ? dir_.path().string() + ":/usr/bin:/bin"
                                  : dir_.path().string() + ":" + std::string(std::getenv("PATH")))) {
    if (absent) return;
    const fs::path script = dir_.path() / "sw_vers";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' '" << output << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }

 private:
  TempDir dir_;
  ScopedEnv path_env_;
};

inline std::vector<float> read_wav(const fs::path& path, WavSpec* spec = nullptr) {
  auto r = WavReader::open(path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok()) return {};
  if (spec) *spec = r.value().spec();
  std::vector<float> out;
  for (int16_t s : r.value().read_i16()) out.push_back(static_cast<float>(s) / 32767.0f);
  return out;
}

// Noise comes in the same form as speech: a file to play and its mono samples.
using Fixture = SpeechFixture;

// Pink noise for the microphone (no period, so its alignment is unique).
inline Fixture make_noise(const fs::path& dir, double seconds) {
  const fs::path file = dir / "mic.wav";
  run_ok("sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", file.string(), "synth", std::to_string(seconds),
                 "pinknoise", "vol", "0.2"});
  return {file, read_wav(file)};
}

// Plays files into sinks at once and waits until all have finished.
inline void play_all(const std::vector<std::pair<std::string, fs::path>>& plays) {
  std::vector<std::thread> threads;
  for (const auto& [sink, file] : plays)
    threads.emplace_back([sink = sink, file = file] { run_ok("paplay", {"--device=" + sink, file.string()}); });
  for (auto& t : threads) t.join();
}

// ---- alignment

inline void fft(std::vector<std::complex<double>>& a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  if (inverse)
    for (auto& x : a) x /= static_cast<double>(n);
}

// The lag L >= 0 that best places `ref` inside `signal` (signal[t] ~ ref[t - L]).
inline size_t best_lag(const std::vector<float>& signal, const std::vector<float>& ref) {
  size_t n = 1;
  while (n < signal.size() + ref.size()) n <<= 1;
  std::vector<std::complex<double>> a(n), b(n);
  for (size_t i = 0; i < signal.size(); ++i) a[i] = signal[i];
  for (size_t i = 0; i < ref.size(); ++i) b[i] = ref[i];
  fft(a, false);
  fft(b, false);
  for (size_t i = 0; i < n; ++i) a[i] *= std::conj(b[i]);
  fft(a, true);
  size_t best = 0;
  for (size_t i = 0; i < signal.size(); ++i)
    if (a[i].real() > a[best].real()) best = i;
  return best;
}

// ref shifted by lag onto the signal's time axis (zeros outside).
inline std::vector<double> placed(const std::vector<float>& ref, size_t lag, size_t length) {
  std::vector<double> out(length, 0.0);
  for (size_t i = 0; i < ref.size() && i + lag < length; ++i) out[i + lag] = ref[i];
  return out;
}

struct TwoGainFit {
  double g1 = 0, g2 = 0, r2 = 0;  // signal ~ g1*x1 + g2*x2, with the share of energy explained
};

inline TwoGainFit fit(const std::vector<float>& y, const std::vector<double>& x1, const std::vector<double>& x2) {
  double a11 = 0, a12 = 0, a22 = 0, b1 = 0, b2 = 0, yy = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    a11 += x1[i] * x1[i], a12 += x1[i] * x2[i], a22 += x2[i] * x2[i];
    b1 += x1[i] * y[i], b2 += x2[i] * y[i], yy += double(y[i]) * y[i];
  }
  const double det = a11 * a22 - a12 * a12;
  TwoGainFit f;
  if (det == 0) return f;
  f.g1 = (b1 * a22 - b2 * a12) / det;
  f.g2 = (a11 * b2 - a12 * b1) / det;
  double res = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    const double e = y[i] - f.g1 * x1[i] - f.g2 * x2[i];
    res += e * e;
  }
  f.r2 = yy > 0 ? 1.0 - res / yy : 0.0;
  return f;
}

// signal ~ g*x alone.
inline TwoGainFit fit(const std::vector<float>& y, const std::vector<double>& x) {
  double xx = 0, xy = 0, yy = 0;
  for (size_t i = 0; i < y.size(); ++i) xx += x[i] * x[i], xy += x[i] * y[i], yy += double(y[i]) * y[i];
  TwoGainFit f;
  if (xx == 0) return f;
  f.g1 = xy / xx;
  double res = 0;
  for (size_t i = 0; i < y.size(); ++i) res += (y[i] - f.g1 * x[i]) * (y[i] - f.g1 * x[i]);
  f.r2 = yy > 0 ? 1.0 - res / yy : 0.0;
  return f;
}

// Module index of the first loaded module with this name.
inline std::string module_index(const std::string& module) {
  const std::string list = run_ok("pactl", {"list", "short", "modules"});
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(pos, end - pos);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && line.compare(tab + 1, module.size(), module) == 0 &&
        (line.size() == tab + 1 + module.size() || line[tab + 1 + module.size()] == '\t'))
      return line.substr(0, tab);
    pos = end + 1;
  }
  return {};
}

}  // namespace quillmar::test
