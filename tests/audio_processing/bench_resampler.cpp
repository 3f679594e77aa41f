// process_for_whisper on one hour of 48 kHz mono against libsoxr's high-quality resampler used the
// way its users stream (float32, one thread, 4096-sample blocks through soxr_process, into the same
// kind of output memory), interleaved round by round in this one process; and against the compute
// floor of 256 multiply-adds per output on one core of the vector path that runs, with the core's
// multiply-add rate measured here in every round.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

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

// The output memory both sides get: untouched pages with the hint for transparent huge pages that
// process_for_whisper gives its own output (first-touching 230 MB costs about 30 times more in 4 KiB
// pages, which would otherwise be measured as the resampler's difference).
struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};
std::unique_ptr<float[], FreeDeleter> output_memory(size_t count) {
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t bytes = (count * sizeof(float) + kHuge - 1) / kHuge * kHuge;
  auto* p = static_cast<float*>(std::aligned_alloc(kHuge, bytes));
#ifdef MADV_HUGEPAGE
  if (p != nullptr) ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return std::unique_ptr<float[], FreeDeleter>(p);
}

// libsoxr HQ streaming as its users call it: one resampler, 4096-sample blocks in through
// soxr_process, the output appended to memory reserved for the whole result, then the flush.
double run_soxr_stream(size_t& out_len) {
  const auto& in = one_hour();
  const auto t0 = Clock::now();
  soxr_error_t e = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t soxr = soxr_create(kRate, 16000, 1, &e, &io, &q, &rt);
  if (e != nullptr) return -1.0;
  const size_t room = in.size() / 3 + 8192;
  const auto out = output_memory(room);
  if (!out) return -1.0;
  size_t produced = 0;
  for (size_t at = 0; at < in.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, in.size() - at);
    size_t idone = 0, odone = 0;
    soxr_process(soxr, in.data() + at, n, &idone, out.get() + produced, room - produced, &odone);
    produced += odone;
  }
  for (;;) {
    size_t odone = 0;
    soxr_process(soxr, nullptr, 0, nullptr, out.get() + produced, room - produced, &odone);
    produced += odone;
    if (odone == 0) break;
  }
  soxr_delete(soxr);
  const double s = seconds_since(t0);
  out_len = produced;
  benchmark::DoNotOptimize(out.get());
  return s;
}

#if defined(__x86_64__)
// Multiply-adds per second of one core: twelve independent chains in named registers (an array
// of accumulators can end up on the stack, and then the loop measures store-to-load forwarding,
// not the multiply-add units). Twelve chains cover a 4-cycle latency on two units.
#define QUILLMAR_FMA_CHAINS(V, set, FMA)                                                 \
  V a0 = set(0.f), a1 = set(1e-3f), a2 = set(2e-3f), a3 = set(3e-3f), a4 = set(4e-3f);   \
  V a5 = set(5e-3f), a6 = set(6e-3f), a7 = set(7e-3f), a8 = set(8e-3f), a9 = set(9e-3f); \
  V a10 = set(1e-2f), a11 = set(1.1e-2f);                                                \
  const V m = set(0.999999f), c = set(1e-7f);                                            \
  const auto t0 = Clock::now();                                                          \
  for (long i = 0; i < kSteps; ++i) {                                                    \
    a0 = FMA(a0, m, c), a1 = FMA(a1, m, c), a2 = FMA(a2, m, c), a3 = FMA(a3, m, c);      \
    a4 = FMA(a4, m, c), a5 = FMA(a5, m, c), a6 = FMA(a6, m, c), a7 = FMA(a7, m, c);      \
    a8 = FMA(a8, m, c), a9 = FMA(a9, m, c), a10 = FMA(a10, m, c), a11 = FMA(a11, m, c);  \
  }                                                                                      \
  const double s = seconds_since(t0);                                                    \
  V sum = a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + a10 + a11;                   \
  benchmark::DoNotOptimize(sum);

constexpr long kSteps = 100'000'000;

__attribute__((target("avx2,fma"), noinline)) double avx2_fma_rate() {
  QUILLMAR_FMA_CHAINS(__m256, _mm256_set1_ps, _mm256_fmadd_ps)
  return static_cast<double>(kSteps) * 12.0 * 8.0 / s;
}

__attribute__((target("avx512f,avx2,fma"), noinline)) double avx512_fma_rate() {
  QUILLMAR_FMA_CHAINS(__m512, _mm512_set1_ps, _mm512_fmadd_ps)
  return static_cast<double>(kSteps) * 12.0 * 16.0 / s;
}
#undef QUILLMAR_FMA_CHAINS
#endif

// The multiply-add rates of one core, the best of a few short runs (rates in multiply-adds per second;
// 0 where the processor lacks the path).
struct FmaRates {
  double avx2 = 0, avx512 = 0;
  void measure() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) avx2 = std::max(avx2, avx2_fma_rate());
    if (__builtin_cpu_supports("avx512f")) avx512 = std::max(avx512, avx512_fma_rate());
#endif
  }
};

std::string fixed(double v, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

void BM_ResamplerVsSoxrStreaming(benchmark::State& state) {
  one_hour();  // the input exists before the first round
  Rounds ours, ours_avx2, soxr, vs_soxr;
  size_t ours_len = 0, avx2_len = 0, soxr_len = 0;
  FmaRates rates;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // The order rotates, so no side always runs first; the floor is measured in every round.
      double a = 0, b = 0, c = 0;
      switch (round % 3) {
        case 0: a = run_ours(false, ours_len), b = run_ours(true, avx2_len), c = run_soxr_stream(soxr_len); break;
        case 1: c = run_soxr_stream(soxr_len), a = run_ours(false, ours_len), b = run_ours(true, avx2_len); break;
        default: b = run_ours(true, avx2_len), c = run_soxr_stream(soxr_len), a = run_ours(false, ours_len); break;
      }
      rates.measure();
      ours.add(a), ours_avx2.add(b), soxr.add(c), vs_soxr.add(a / c);
    }
  }
  // 256 multiply-adds per output; the path that runs is AVX-512 where the processor has it.
  const double work = static_cast<double>(ours_len) * 256.0;
  const bool avx512 = rates.avx512 > 0;
  const double floor_s = work / (avx512 ? rates.avx512 : rates.avx2);
  const double floor_avx2_s = rates.avx2 > 0 ? work / rates.avx2 : 0;
  Rounds vs_floor, avx2_vs_floor;
  for (double v : ours.values) vs_floor.add(v / floor_s);
  for (double v : ours_avx2.values) avx2_vs_floor.add(floor_avx2_s > 0 ? v / floor_avx2_s : 0);
  state.counters["ours_median_s"] = ours.median();
  state.counters["soxr_median_s"] = soxr.median();
  const std::string path = avx512 ? "AVX-512" : "AVX2";
  namespace qb = quillmar::bench;
  qb::print_figure("process_for_whisper 1 h 48 kHz (" + path + ")", ours, "s", "< soxr HQ streaming");
  qb::print_figure("  the same on its AVX2 path", ours_avx2, "s", "(for comparison)");
  qb::print_figure("soxr HQ streaming, float32, 4096 blocks", soxr, "s", "baseline");
  qb::print_figure("ours / soxr streaming, per round", vs_soxr, "x", "< 1.0");
  qb::print_value("compute floor, " + path + " (256 multiply-adds/output)", floor_s, "s", "-");
  qb::print_figure("ours / " + path + " compute floor", vs_floor, "x", "<= 2.0");
  if (avx512) qb::print_figure("  AVX2 path / AVX2 compute floor", avx2_vs_floor, "x", "(for comparison)");
  qb::print_note("compute floor: " + std::to_string(ours_len) + " outputs x 256 multiply-adds at the best rate " +
                 "of one core, accumulators in registers: AVX-512 " + fixed(rates.avx512 / 1e9, 1) + " G/s, AVX2 " +
                 fixed(rates.avx2 / 1e9, 1) + " G/s; both resamplers write into untouched memory with the " +
                 "huge-page hint; soxr gave " + std::to_string(soxr_len) + " samples, ours " +
                 std::to_string(ours_len) + " (AVX2 path " + std::to_string(avx2_len) + ")");
}
BENCHMARK(BM_ResamplerVsSoxrStreaming)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
