// process_for_whisper on one hour of 48 kHz mono against libsoxr's high-quality resampler on the
// same input, both single-threaded, three times each; prints the ratio of the best times of this
// run (ours / soxr).
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "audio_processing/audio_processing.hpp"

namespace {

// One hour at 48 kHz is 172,800,000 samples, about 691 MB of floats.
constexpr uint32_t kRate = 48000;
constexpr size_t kSeconds = 3600;

// The function-local static is built on the first call only, and every later call returns the same
// vector, so both benchmarks read identical input.
const std::vector<float>& one_hour() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(static_cast<size_t>(kRate) * kSeconds);
    // The fixed seed makes the noise, and so the whole input, the same on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    double phase1 = 0.0, phase2 = 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
      // A slow glide between 150 and 3500 Hz, a fixed 440 Hz tone, and some noise.
      const double f1 = 1825.0 + 1675.0 * std::sin(2.0 * M_PI * static_cast<double>(i) / (kRate * 7.0));
      // The phase is summed sample by sample rather than computed from f1 times time, so the
      // 7-second glide stays continuous.
      phase1 += 2.0 * M_PI * f1 / kRate;
      phase2 += 2.0 * M_PI * 440.0 / kRate;
      s[i] = static_cast<float>(0.4 * std::sin(phase1) + 0.2 * std::sin(phase2)) + noise(rng);
    }
    return s;
  }();
  return samples;
}

void BM_ProcessForWhisper(benchmark::State& state) {
  const auto& in = one_hour();
  size_t out_len = 0;
  for (auto _ : state) {
    std::vector<float> out = quillmar::process_for_whisper(in, kRate);
    out_len = out.size();
    // Keeps the output observable so the conversion is not optimised away.
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["out_samples"] = static_cast<double>(out_len);
  // kIsRate divides by elapsed time: one hour converted in 2 s reads as 1800 times real time.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}

void BM_SoxrHQ(benchmark::State& state) {
  const auto& in = one_hour();
  size_t out_len = 0;
  for (auto _ : state) {
    // Going from 48 kHz to 16 kHz divides the count by 3, and 4096 extra samples leave room beyond
    // that exact third.
    std::vector<float> out(in.size() / 3 + 4096);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t e = soxr_oneshot(kRate, 16000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io,
                                  &q, &rt);
    // A failed run is flagged, and RatioReporter then ignores it.
    if (e != nullptr) state.SkipWithError(e);
    out_len = done;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["out_samples"] = static_cast<double>(out_len);
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}

// Each repetition is one full-hour conversion; the aggregate rows the library adds for three
// repetitions are skipped by the reporter.
BENCHMARK(BM_ProcessForWhisper)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SoxrHQ)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Remembers the best time of each benchmark so that main can print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // Times arrive in the benchmark's unit, milliseconds here, so 2450 ms becomes 2.45 s.
      const double s = r.GetAdjustedRealTime() / 1e3;
      // emplace inserts only for a new name; for a known name it returns the stored entry, which
      // is lowered when this run was faster.
      auto [it, fresh] = seconds_.emplace(r.run_name.function_name, s);
      if (!fresh && s < it->second) it->second = s;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    // -1 marks a benchmark without a successful run, and main then prints no ratio.
    return it == seconds_.end() ? -1.0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  one_hour();  // generate the input outside the timed runs
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ours = reporter.seconds("BM_ProcessForWhisper");
  const double soxr = reporter.seconds("BM_SoxrHQ");
  std::fflush(stdout);
  // For example, 1.8 s against 2.4 s prints a ratio of 0.750.
  if (ours > 0 && soxr > 0) {
    std::printf("\nbest of 3, one hour at 48 kHz: process_for_whisper %.3f s, soxr HQ %.3f s: ratio ours/soxr = %.3f\n", ours,
                soxr, ours / soxr);
  }
  return 0;
}
