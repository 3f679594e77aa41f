#include "audio_processing/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMAR_HAVE_X86 1
#endif

namespace quillmar::audio_processing {
namespace {

struct AlignedFree {
  void operator()(float* p) const { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float[], AlignedFree>;

AlignedFloats aligned_floats(size_t count) {
  const size_t bytes = ((count * sizeof(float) + 63) / 64) * 64;
  auto* p = static_cast<float*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, bytes == 0 ? 64 : bytes);
  return AlignedFloats(p);
}

// ---- Dot-product kernels -------------------------------------------------------------------------
// dot1: one wave window with one table row. dot2: one window with two rows (the two table points of
// one output when both lie at the same input index). dot4: four windows with one row (consecutive
// outputs that fall on the same table point, e.g. every output of an integer decimation).
// n is a multiple of 8 (generic) or of 16 (AVX2).

struct Kernels {
  float (*dot1)(const float* w, const float* s, size_t n);
  void (*dot2)(const float* w, const float* s0, const float* s1, size_t n, float* out2);
  void (*dot4)(const float* const* w, const float* s, size_t n, float* out4);
  // count outputs of one table row over windows first, first + step, ... (an integer decimation,
  // where every output falls exactly on a table point).
  void (*decimate)(const float* first, size_t step, size_t count, const float* row, size_t n, float* out);
};

// decimate from dot4 / dot1 of the same kernel set.
template <auto kDot1, auto kDot4>
void decimate_with(const float* first, size_t step, size_t count, const float* row, size_t n, float* out) {
  size_t o = 0;
  for (; o + 4 <= count; o += 4) {
    const float* w[4] = {first + o * step, first + (o + 1) * step, first + (o + 2) * step, first + (o + 3) * step};
    kDot4(w, row, n, out + o);
  }
  for (; o < count; ++o) out[o] = kDot1(first + o * step, row, n);
}

float generic_dot1(const float* w, const float* s, size_t n) {
  float acc[8] = {};
  for (size_t k = 0; k < n; k += 8) {
    for (size_t j = 0; j < 8; ++j) acc[j] += w[k + j] * s[k + j];
  }
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

void generic_dot2(const float* w, const float* s0, const float* s1, size_t n, float* out2) {
  out2[0] = generic_dot1(w, s0, n);
  out2[1] = generic_dot1(w, s1, n);
}

void generic_dot4(const float* const* w, const float* s, size_t n, float* out4) {
  for (int j = 0; j < 4; ++j) out4[j] = generic_dot1(w[j], s, n);
}

constexpr Kernels kGenericKernels = {generic_dot1, generic_dot2, generic_dot4,
                                     decimate_with<generic_dot1, generic_dot4>};

#ifdef QUILLMAR_HAVE_X86
__attribute__((target("avx2,fma"))) inline float hsum256(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 sh = _mm_movehl_ps(lo, lo);
  lo = _mm_add_ps(lo, sh);
  sh = _mm_shuffle_ps(lo, lo, 0x1);
  lo = _mm_add_ss(lo, sh);
  return _mm_cvtss_f32(lo);
}

// All AVX2 kernels sum in the same order (two accumulators over alternate groups of 8 taps), so an
// output does not depend on which kernel computed it.
__attribute__((target("avx2,fma"))) float avx2_dot1(const float* w, const float* s, size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  for (size_t k = 0; k < n; k += 16) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), _mm256_load_ps(s + k), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k + 8), _mm256_load_ps(s + k + 8), a1);
  }
  return hsum256(_mm256_add_ps(a0, a1));
}

__attribute__((target("avx2,fma"))) void avx2_dot2(const float* w, const float* s0, const float* s1, size_t n,
                                                   float* out2) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
  for (size_t k = 0; k < n; k += 16) {
    const __m256 x0 = _mm256_loadu_ps(w + k);
    const __m256 x1 = _mm256_loadu_ps(w + k + 8);
    a0 = _mm256_fmadd_ps(x0, _mm256_load_ps(s0 + k), a0);
    a1 = _mm256_fmadd_ps(x1, _mm256_load_ps(s0 + k + 8), a1);
    b0 = _mm256_fmadd_ps(x0, _mm256_load_ps(s1 + k), b0);
    b1 = _mm256_fmadd_ps(x1, _mm256_load_ps(s1 + k + 8), b1);
  }
  out2[0] = hsum256(_mm256_add_ps(a0, a1));
  out2[1] = hsum256(_mm256_add_ps(b0, b1));
}

__attribute__((target("avx2,fma"))) void avx2_dot4(const float* const* w, const float* s, size_t n, float* out4) {
  const float* w0 = w[0];
  const float* w1 = w[1];
  const float* w2 = w[2];
  const float* w3 = w[3];
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
  __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
  for (size_t k = 0; k < n; k += 16) {
    const __m256 s0 = _mm256_load_ps(s + k);
    const __m256 s1 = _mm256_load_ps(s + k + 8);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + k), s0, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + k + 8), s1, a1);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + k), s0, b0);
    b1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + k + 8), s1, b1);
    c0 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + k), s0, c0);
    c1 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + k + 8), s1, c1);
    d0 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + k), s0, d0);
    d1 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + k + 8), s1, d1);
  }
  out4[0] = hsum256(_mm256_add_ps(a0, a1));
  out4[1] = hsum256(_mm256_add_ps(b0, b1));
  out4[2] = hsum256(_mm256_add_ps(c0, c1));
  out4[3] = hsum256(_mm256_add_ps(d0, d1));
}

constexpr Kernels kAvx2Kernels = {avx2_dot1, avx2_dot2, avx2_dot4, decimate_with<avx2_dot1, avx2_dot4>};

// ---- AVX-512 -------------------------------------------------------------------------------------
// One 16-wide accumulator holds exactly the two 8-wide accumulators of the AVX2 kernels (lanes 0-7
// the taps k % 16 < 8, lanes 8-15 the others), each lane summing its taps in the same order with
// the same fused multiply-add; the final reduction is the AVX2 one. So every output is bit for bit
// the AVX2 output, only with half the instructions.
#define QUILLMAR_AVX512 __attribute__((target("avx512f,avx2,fma")))
// GCC 12's own _mm512_extractf64x4_pd starts from an undefined register, which it then reports as
// uninitialized wherever the intrinsic is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

QUILLMAR_AVX512 inline float hsum512(__m512 v) {
  const __m256 lo = _mm512_castps512_ps256(v);
  const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
  const __m256 sum = _mm256_add_ps(lo, hi);
  __m128 l = _mm256_castps256_ps128(sum);
  __m128 h = _mm256_extractf128_ps(sum, 1);
  l = _mm_add_ps(l, h);
  __m128 sh = _mm_movehl_ps(l, l);
  l = _mm_add_ps(l, sh);
  sh = _mm_shuffle_ps(l, l, 0x1);
  l = _mm_add_ss(l, sh);
  return _mm_cvtss_f32(l);
}

QUILLMAR_AVX512 float avx512_dot1(const float* w, const float* s, size_t n) {
  __m512 a = _mm512_setzero_ps();
  for (size_t k = 0; k < n; k += 16) a = _mm512_fmadd_ps(_mm512_loadu_ps(w + k), _mm512_load_ps(s + k), a);
  return hsum512(a);
}

QUILLMAR_AVX512 void avx512_dot2(const float* w, const float* s0, const float* s1, size_t n, float* out2) {
  __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
  for (size_t k = 0; k < n; k += 16) {
    const __m512 x = _mm512_loadu_ps(w + k);
    a = _mm512_fmadd_ps(x, _mm512_load_ps(s0 + k), a);
    b = _mm512_fmadd_ps(x, _mm512_load_ps(s1 + k), b);
  }
  out2[0] = hsum512(a);
  out2[1] = hsum512(b);
}

QUILLMAR_AVX512 void avx512_dot4(const float* const* w, const float* s, size_t n, float* out4) {
  __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps(), c = _mm512_setzero_ps(), d = _mm512_setzero_ps();
  for (size_t k = 0; k < n; k += 16) {
    const __m512 x = _mm512_load_ps(s + k);
    a = _mm512_fmadd_ps(_mm512_loadu_ps(w[0] + k), x, a);
    b = _mm512_fmadd_ps(_mm512_loadu_ps(w[1] + k), x, b);
    c = _mm512_fmadd_ps(_mm512_loadu_ps(w[2] + k), x, c);
    d = _mm512_fmadd_ps(_mm512_loadu_ps(w[3] + k), x, d);
  }
  out4[0] = hsum512(a);
  out4[1] = hsum512(b);
  out4[2] = hsum512(c);
  out4[3] = hsum512(d);
}

// Eight outputs share each load of the row (nine loads per eight multiply-adds); eight independent
// accumulators cover the latency. (Keeping the whole row in registers instead measured slower.)
QUILLMAR_AVX512 void avx512_decimate256(const float* first, size_t step, size_t count, const float* row, float* out) {
  size_t o = 0;
  for (; o + 8 <= count; o += 8) {
    const float* w = first + o * step;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (size_t k = 0; k < 256; k += 16) {
      const __m512 x = _mm512_load_ps(row + k);
      a0 = _mm512_fmadd_ps(_mm512_loadu_ps(w + k), x, a0);
      a1 = _mm512_fmadd_ps(_mm512_loadu_ps(w + step + k), x, a1);
      a2 = _mm512_fmadd_ps(_mm512_loadu_ps(w + 2 * step + k), x, a2);
      a3 = _mm512_fmadd_ps(_mm512_loadu_ps(w + 3 * step + k), x, a3);
      a4 = _mm512_fmadd_ps(_mm512_loadu_ps(w + 4 * step + k), x, a4);
      a5 = _mm512_fmadd_ps(_mm512_loadu_ps(w + 5 * step + k), x, a5);
      a6 = _mm512_fmadd_ps(_mm512_loadu_ps(w + 6 * step + k), x, a6);
      a7 = _mm512_fmadd_ps(_mm512_loadu_ps(w + 7 * step + k), x, a7);
    }
    out[o] = hsum512(a0);
    out[o + 1] = hsum512(a1);
    out[o + 2] = hsum512(a2);
    out[o + 3] = hsum512(a3);
    out[o + 4] = hsum512(a4);
    out[o + 5] = hsum512(a5);
    out[o + 6] = hsum512(a6);
    out[o + 7] = hsum512(a7);
  }
  for (; o < count; ++o) out[o] = avx512_dot1(first + o * step, row, 256);
}

// Outputs o, o + 16, ..., o + 16 (kChain - 1) of a decimation by kStep read the same input vectors:
// output o + 16 m at tap vector k reads vector k + kStep x m of output o's window. So each vector is
// loaded once for the whole chain, and the row stays in registers: about a third of a load per
// multiply-add instead of more than one. A chain's outputs start kStep vectors apart, so only a few
// of them are busy at a time; kLanes chains side by side keep enough multiply-adds in flight.
// Each output still sums its taps in the same order as avx512_dot1. Returns how many outputs it did
// (a multiple of 16 x kChain).
template <size_t kStep, size_t kChain, size_t kLanes>
QUILLMAR_AVX512 size_t avx512_decimate256_shared(const float* first, size_t count, const float* row, float* out) {
  constexpr size_t kVectors = 16 + kStep * (kChain - 1);
  __m512 r[16];
#pragma GCC unroll 16
  for (size_t k = 0; k < 16; ++k) r[k] = _mm512_load_ps(row + 16 * k);
  size_t o = 0;
  for (; o + 16 * kChain <= count; o += 16 * kChain) {
    for (size_t lane = 0; lane < 16; lane += kLanes) {
      __m512 acc[kLanes][kChain];
#pragma GCC unroll 8
      for (size_t l = 0; l < kLanes; ++l) {
#pragma GCC unroll 8
        for (size_t m = 0; m < kChain; ++m) acc[l][m] = _mm512_setzero_ps();
      }
#pragma GCC unroll 64
      for (size_t j = 0; j < kVectors; ++j) {
        __m512 v[kLanes];
#pragma GCC unroll 8
        for (size_t l = 0; l < kLanes; ++l) {
          v[l] = _mm512_loadu_ps(first + (o + lane + l) * kStep + 16 * j);
          // In a register once: GCC would otherwise fold the load into each multiply-add using it.
          asm("" : "+v"(v[l]));
        }
#pragma GCC unroll 8
        for (size_t m = 0; m < kChain; ++m) {
          if (j < kStep * m || j - kStep * m >= 16) continue;
#pragma GCC unroll 8
          for (size_t l = 0; l < kLanes; ++l) acc[l][m] = _mm512_fmadd_ps(v[l], r[j - kStep * m], acc[l][m]);
        }
      }
#pragma GCC unroll 8
      for (size_t l = 0; l < kLanes; ++l) {
#pragma GCC unroll 8
        for (size_t m = 0; m < kChain; ++m) out[o + lane + l + 16 * m] = hsum512(acc[l][m]);
      }
    }
  }
  return o;
}

// Chains of five, then of four and two for the rest of the block, then groups of eight outputs.
template <size_t kStep>
QUILLMAR_AVX512 void avx512_decimate256_by(const float* first, size_t count, const float* row, float* out) {
  size_t o = avx512_decimate256_shared<kStep, 5, 2>(first, count, row, out);
  o += avx512_decimate256_shared<kStep, 4, 2>(first + o * kStep, count - o, row, out + o);
  o += avx512_decimate256_shared<kStep, 2, 4>(first + o * kStep, count - o, row, out + o);
  avx512_decimate256(first + o * kStep, kStep, count - o, row, out + o);
}

QUILLMAR_AVX512 void avx512_decimate(const float* first, size_t step, size_t count, const float* row, size_t n,
                                     float* out) {
  if (n == 256 && step == 3) return avx512_decimate256_by<3>(first, count, row, out);
  if (n == 256) return avx512_decimate256(first, step, count, row, out);
  decimate_with<avx512_dot1, avx512_dot4>(first, step, count, row, n, out);
}

constexpr Kernels kAvx512Kernels = {avx512_dot1, avx512_dot2, avx512_dot4, avx512_decimate};
#pragma GCC diagnostic pop
#endif

const Kernels& pick_kernels(size_t sinc_len, bool avx512) {
#ifdef QUILLMAR_HAVE_X86
  if (avx512 && sinc_len % 16 == 0 && __builtin_cpu_supports("avx512f")) return kAvx512Kernels;
  if (sinc_len % 16 == 0 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2Kernels;
#endif
  (void)sinc_len;
  (void)avx512;
  return kGenericKernels;
}

}  // namespace

// ---- The windowed-sinc table ---------------------------------------------------------------------
// The windowed sinc is sampled at npoints x factor points x = 0 .. total-1 around the centre total/2:
// y(x) = w(x) * sinc((x - total/2) * cutoff / factor), w the periodic Blackman-Harris window squared.
// It is normalised so that each table row sums to about 1, and stored as `factor` rows of `npoints`
// taps, row factor-1-n holding the points x = factor*p + n (p = 0 .. npoints-1).

void build_sinc_table(float* table, size_t npoints, size_t factor, double cutoff) {
  const size_t total = npoints * factor;
  std::vector<double> y(total);
  const double half = static_cast<double>(total / 2);
  const double two_pi_over_n = 2.0 * std::numbers::pi / static_cast<double>(total);
  double sum = 0.0;
  for (size_t x = 0; x < total; ++x) {
    const double t = static_cast<double>(x) * two_pi_over_n;
    const double bh = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) - 0.01168 * std::cos(3.0 * t);
    const double arg = (static_cast<double>(x) - half) * cutoff / static_cast<double>(factor);
    const double sinc = arg == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
    y[x] = bh * bh * sinc;
    sum += y[x];
  }
  sum /= static_cast<double>(factor);
  for (size_t p = 0; p < npoints; ++p) {
    for (size_t n = 0; n < factor; ++n) {
      table[(factor - n - 1) * npoints + p] = static_cast<float>(y[factor * p + n] / sum);
    }
  }
}

struct SincFixedInResampler::State {
  size_t block = 0;
  size_t sinc_len = 0;
  size_t factor = 0;
  double ratio = 0.0;
  double max_relative = 0.0;
  double t_ratio = 0.0;       // input samples per output sample
  double last_index = 0.0;    // read position of the next block, relative to its first sample
  AlignedFloats table;        // factor rows of sinc_len taps
  AlignedFloats buffer;       // 2 x sinc_len of history, then the current block
  size_t scratch_len = 0;     // the most outputs of one block
  bool integer_step = false;  // 1 / ratio is a whole number (48 kHz, 32 kHz, 96 kHz ... to 16 kHz)
  const Kernels* kernels = nullptr;

  const float* row(size_t sub) const { return table.get() + sub * sinc_len; }
};

SincFixedInResampler::SincFixedInResampler(std::unique_ptr<State> state) : s_(std::move(state)) {}
SincFixedInResampler::SincFixedInResampler(SincFixedInResampler&&) noexcept = default;
SincFixedInResampler& SincFixedInResampler::operator=(SincFixedInResampler&&) noexcept = default;
SincFixedInResampler::~SincFixedInResampler() = default;

Result<SincFixedInResampler> SincFixedInResampler::create(double ratio, double max_relative_ratio, size_t block_size,
                                                          const SincParameters& parameters) {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) {
    return err("Invalid resample ratio: " + std::to_string(ratio));
  }
  if (!(max_relative_ratio >= 1.0) || !std::isfinite(max_relative_ratio)) {
    return err("Invalid maximum relative ratio: " + std::to_string(max_relative_ratio));
  }
  if (block_size == 0) return err("Invalid block size: 0");
  if (parameters.sinc_len == 0 || parameters.sinc_len > 8192) {
    return err("Invalid sinc length: " + std::to_string(parameters.sinc_len));
  }
  if (parameters.oversampling_factor == 0 || parameters.oversampling_factor > 4096) {
    return err("Invalid oversampling factor: " + std::to_string(parameters.oversampling_factor));
  }
  if (!(parameters.f_cutoff > 0.0f) || parameters.f_cutoff > 1.0f) {
    return err("Invalid cut-off: " + std::to_string(parameters.f_cutoff));
  }
  // The read position advances by 1/ratio per output; outside this range the stream makes no sense
  // (a block would give hundreds of millions of samples, or none at all for many blocks).
  if (ratio > 65536.0 || ratio < 1.0 / 65536.0) return err("Resample ratio out of range: " + std::to_string(ratio));

  auto s = std::make_unique<State>();
  s->block = block_size;
  s->sinc_len = (parameters.sinc_len + 7) / 8 * 8;
  s->factor = parameters.oversampling_factor;
  s->ratio = ratio;
  s->max_relative = max_relative_ratio;
  s->t_ratio = 1.0 / ratio;
  s->last_index = -static_cast<double>(s->sinc_len / 2);
  // When downsampling, the cut-off follows the lower (output) Nyquist frequency.
  const float cutoff = ratio >= 1.0 ? parameters.f_cutoff : parameters.f_cutoff * static_cast<float>(ratio);
  s->table = aligned_floats(s->factor * s->sinc_len);
  s->buffer = aligned_floats(block_size + 2 * s->sinc_len);
  // One block gives at most about block x ratio + 2 samples (the read position starts at least
  // sinc_len + 2 before the block's end limit); the room is generous.
  s->scratch_len = static_cast<size_t>(
      std::ceil(static_cast<double>(block_size + s->sinc_len + 2) * ratio * max_relative_ratio) + 16.0);
  if (!s->table || !s->buffer) return err("Out of memory for the sinc table");
  s->integer_step = s->t_ratio == std::floor(s->t_ratio) && s->t_ratio >= 1.0;
  build_sinc_table(s->table.get(), s->sinc_len, s->factor, static_cast<double>(cutoff));
  s->kernels = &pick_kernels(s->sinc_len, parameters.avx512);
  return SincFixedInResampler(std::move(s));
}

size_t SincFixedInResampler::block_size() const { return s_->block; }
size_t SincFixedInResampler::sinc_len() const { return s_->sinc_len; }

size_t SincFixedInResampler::output_frames_max() const { return s_->scratch_len; }

Status SincFixedInResampler::process(std::span<const float> block, std::vector<float>& out) {
  State& s = *s_;
  if (block.size() != s.block) {
    return err("Wrong block length: expected " + std::to_string(s.block) + " samples, got " +
               std::to_string(block.size()));
  }
  const size_t L = s.sinc_len;
  float* buf = s.buffer.get();
  // The last 2 x sinc_len samples become the history; the new block follows them.
  std::memmove(buf, buf + s.block, 2 * L * sizeof(float));
  std::memcpy(buf + 2 * L, block.data(), s.block * sizeof(float));

  // The output goes straight behind what `out` holds; the room is trimmed to what was written.
  const size_t old_size = out.size();
  out.resize(old_size + s.scratch_len);
  float* dst = out.data() + old_size;
  size_t n = 0;

  const Kernels& kern = *s.kernels;
  const auto factor = static_cast<long>(s.factor);
  const double factor_d = static_cast<double>(s.factor);
  const double t_ratio = s.t_ratio;
  const double end_idx = static_cast<double>(static_cast<long>(s.block) - static_cast<long>(L + 1) -
                                             static_cast<long>(std::ceil(t_ratio)));
  const float* base = buf + 2 * L;  // buffer position of the block's first sample

  double idx = s.last_index;
  if (s.integer_step && idx == std::floor(idx)) {
    // An integer step from an integer position: every output lies on a table point of row 0, at
    // index idx + step, idx + 2 step, ... (all exact in double), as the general loop finds them.
    const auto step = static_cast<long>(t_ratio);
    const auto from = static_cast<long>(idx);
    const auto end = static_cast<long>(end_idx);
    const size_t count = end > from ? static_cast<size_t>((end - from + step - 1) / step) : 0;
    if (count > s.scratch_len) {
      out.resize(old_size);
      return err("Resampler output buffer overflow");
    }
    kern.decimate(base + from + step, static_cast<size_t>(step), count, s.row(0), L, dst);
    n = count;
    idx = static_cast<double>(from + step * static_cast<long>(count));
  } else {
    // Up to four pending outputs that each need one dot product with the same table row.
    const float* pending_w[4];
    size_t pending_pos[4];
    int pending = 0;
    long pending_sub = -1;
    auto flush = [&] {
      if (pending == 0) return;
      const float* row = s.row(static_cast<size_t>(pending_sub));
      if (pending == 4) {
        float r[4];
        kern.dot4(pending_w, row, L, r);
        for (int j = 0; j < 4; ++j) dst[pending_pos[j]] = r[j];
      } else {
        for (int j = 0; j < pending; ++j) dst[pending_pos[j]] = kern.dot1(pending_w[j], row, L);
      }
      pending = 0;
    };

    while (idx < end_idx) {
      if (n == s.scratch_len) {
        out.resize(old_size);
        return err("Resampler output buffer overflow");
      }
      idx += t_ratio;
      // The two nearest table points: (index, subindex) and the next one, and the fraction between.
      const double fl = std::floor(idx);
      const long index = static_cast<long>(fl);
      const long sub = static_cast<long>(std::floor((idx - fl) * factor_d));
      long index1 = index;
      long sub1 = sub + 1;
      if (sub1 >= factor) {
        sub1 -= factor;
        index1 += 1;
      }
      const double scaled = idx * factor_d;
      const float frac = static_cast<float>(scaled - std::floor(scaled));
      const float* w0 = base + index;
      if (frac == 0.0f) {
        // On a table point exactly: y0 + 0 x (y1 - y0) is y0, so the second point is not needed.
        if (pending > 0 && sub != pending_sub) flush();
        pending_sub = sub;
        pending_w[pending] = w0;
        pending_pos[pending] = n;
        ++pending;
        if (pending == 4) flush();
      } else {
        flush();
        float y[2];
        if (index1 == index) {
          kern.dot2(w0, s.row(static_cast<size_t>(sub)), s.row(static_cast<size_t>(sub1)), L, y);
        } else {
          y[0] = kern.dot1(w0, s.row(static_cast<size_t>(sub)), L);
          y[1] = kern.dot1(base + index1, s.row(static_cast<size_t>(sub1)), L);
        }
        dst[n] = y[0] + frac * (y[1] - y[0]);
      }
      ++n;
    }
    flush();
  }
  s.last_index = idx - static_cast<double>(s.block);
  out.resize(old_size + n);
  return {};
}

}  // namespace quillmar::audio_processing
