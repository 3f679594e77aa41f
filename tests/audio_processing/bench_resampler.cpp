// process_for_whisper on one hour of 48 kHz mono against libsoxr's high-quality resampler used the
// way its users stream (float32, one thread, 4096-sample blocks through soxr_process), interleaved
// round by round in this one process; and against the compute floor of 256 multiply-adds per
// output on one AVX2 core, with the core's multiply-add rate measured here.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "audio_processing/audio_processing.hpp"
#include "audio_processing/audio_processing_detail.hpp"
#include "common/bench_stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quillmar::bench::Rounds;

constexpr uint32_t kRate = 48000;
constexpr size_t kSeconds = 3600;
constexpr int kRounds = 10;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const std::vector<float>& one_hour() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(static_cast<size_t>(kRate) * kSeconds);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    double phase1 = 0.0, phase2 = 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
      // A slow glide between 150 and 3500 Hz, a fixed 440 Hz tone, and some noise.
      const double f1 = 1825.0 + 1675.0 * std::sin(2.0 * M_PI * static_cast<double>(i) / (kRate * 7.0));
      phase1 += 2.0 * M_PI * f1 / kRate;
      phase2 += 2.0 * M_PI * 440.0 / kRate;
      s[i] = static_cast<float>(0.4 * std::sin(phase1) + 0.2 * std::sin(phase2)) + noise(rng);
    }
    return s;
  }();
  return samples;
}

// Ours, as transcribe calls it; `avx2_only` keeps the resampler off its AVX-512 path.
double run_ours(bool avx2_only, size_t& out_len) {
  namespace ap = quillmar::audio_processing;
  const auto t0 = Clock::now();
  std::vector<float> out = avx2_only ? ap::process_for_whisper_with(one_hour(), kRate,
                                                                    [](double r) {
                                                                      return ap::make_sinc_resampler_with(r, false);
                                                                    })
                                     : quillmar::process_for_whisper(one_hour(), kRate);
  const double s = seconds_since(t0);
  out_len = out.size();
  benchmark::DoNotOptimize(out.data());
  return s;
}

// libsoxr HQ streaming: one resampler, 4096-sample blocks in, the output appended to a vector
// reserved for the whole result, then the flush at the end.
double run_soxr_stream(size_t& out_len) {
  const auto& in = one_hour();
  const auto t0 = Clock::now();
  soxr_error_t e = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t soxr = soxr_create(kRate, 16000, 1, &e, &io, &q, &rt);
  if (e != nullptr) return -1.0;
  std::vector<float> out(in.size() / 3 + 8192);
  size_t produced = 0;
  for (size_t at = 0; at < in.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, in.size() - at);
    size_t idone = 0, odone = 0;
    soxr_process(soxr, in.data() + at, n, &idone, out.data() + produced, out.size() - produced, &odone);
    produced += odone;
  }
  for (;;) {
    size_t odone = 0;
    soxr_process(soxr, nullptr, 0, nullptr, out.data() + produced, out.size() - produced, &odone);
    produced += odone;
    if (odone == 0) break;
  }
  soxr_delete(soxr);
  const double s = seconds_since(t0);
  out_len = produced;
  benchmark::DoNotOptimize(out.data());
  return s;
}

#if defined(__x86_64__)
// Multiply-adds per second of one core on 8-wide AVX2 registers: ten independent chains, no memory.
__attribute__((target("avx2,fma"))) double avx2_fma_rate() {
  constexpr long kSteps = 200'000'000;
  __m256 acc[10];
  for (int j = 0; j < 10; ++j) acc[j] = _mm256_set1_ps(static_cast<float>(j) * 1e-3f);
  const __m256 m = _mm256_set1_ps(0.999999f), a = _mm256_set1_ps(1e-7f);
  const auto t0 = Clock::now();
  for (long i = 0; i < kSteps; ++i) {
    for (int j = 0; j < 10; ++j) acc[j] = _mm256_fmadd_ps(acc[j], m, a);
  }
  const double s = seconds_since(t0);
  float sink = 0;
  for (int j = 0; j < 10; ++j) sink += _mm256_cvtss_f32(acc[j]);
  benchmark::DoNotOptimize(sink);
  return static_cast<double>(kSteps) * 10.0 * 8.0 / s;
}
#endif

void BM_ResamplerVsSoxrStreaming(benchmark::State& state) {
  one_hour();  // the input exists before the first round
  Rounds ours, ours_avx2, soxr, vs_soxr, vs_floor;
  size_t ours_len = 0, soxr_len = 0;
  double fma_rate = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // The order rotates, so neither side always runs first.
      double a = 0, b = 0, c = 0;
      switch (round % 3) {
        case 0: a = run_ours(false, ours_len), b = run_ours(true, ours_len), c = run_soxr_stream(soxr_len); break;
        case 1: c = run_soxr_stream(soxr_len), a = run_ours(false, ours_len), b = run_ours(true, ours_len); break;
        default: b = run_ours(true, ours_len), c = run_soxr_stream(soxr_len), a = run_ours(false, ours_len); break;
      }
#if defined(__x86_64__)
      fma_rate = std::max(fma_rate, avx2_fma_rate());
#endif
      ours.add(a), ours_avx2.add(b), soxr.add(c), vs_soxr.add(a / c);
      if (fma_rate > 0) vs_floor.add(a / (static_cast<double>(ours_len) * 256.0 / fma_rate));
    }
  }
  const double floor_s = static_cast<double>(ours_len) * 256.0 / fma_rate;
  state.counters["ours_median_s"] = ours.median();
  state.counters["soxr_median_s"] = soxr.median();
  quillmar::bench::print_figure("process_for_whisper 1 h 48 kHz, one thread", ours, "s", "< soxr HQ streaming");
  quillmar::bench::print_figure("  the same on its AVX2 path", ours_avx2, "s", "(for comparison)");
  quillmar::bench::print_figure("soxr HQ streaming, float32, 4096 blocks", soxr, "s", "baseline");
  quillmar::bench::print_figure("ours / soxr streaming, per round", vs_soxr, "x", "< 1.0");
  quillmar::bench::print_figure("ours / AVX2 compute floor, per round", vs_floor, "x", "<= 1.5");
  quillmar::bench::print_note("compute floor: " + std::to_string(ours_len) + " outputs x 256 multiply-adds at " +
                              std::to_string(fma_rate / 1e9) +
                              " G/s (one core, AVX2, measured) = " + std::to_string(floor_s) + " s; soxr gave " +
                              std::to_string(soxr_len) + " samples, ours " + std::to_string(ours_len) +
                              "; several threads for one recording: not used");
}
BENCHMARK(BM_ResamplerVsSoxrStreaming)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
