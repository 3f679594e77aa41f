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
};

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

constexpr Kernels kGenericKernels = {generic_dot1, generic_dot2, generic_dot4};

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

constexpr Kernels kAvx2Kernels = {avx2_dot1, avx2_dot2, avx2_dot4};
#endif

const Kernels& pick_kernels(size_t sinc_len) {
#ifdef QUILLMAR_HAVE_X86
  if (sinc_len % 16 == 0 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2Kernels;
#endif
  (void)sinc_len;
  return kGenericKernels;
}

// ---- The windowed-sinc table ---------------------------------------------------------------------
// The windowed sinc is sampled at npoints x factor points x = 0 .. total-1 around the centre total/2:
// y(x) = w(x) * sinc((x - total/2) * cutoff / factor), w the periodic Blackman-Harris window squared.
// It is normalised so that each table row sums to about 1, and stored as `factor` rows of `npoints`
// taps, row factor-1-n holding the points x = factor*p + n (p = 0 .. npoints-1).

void build_table(float* table, size_t npoints, size_t factor, double cutoff) {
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

}  // namespace

struct SincFixedInResampler::State {
  size_t block = 0;
  size_t sinc_len = 0;
  size_t factor = 0;
  double ratio = 0.0;
  double max_relative = 0.0;
  double t_ratio = 0.0;    // input samples per output sample
  double last_index = 0.0;  // read position of the next block, relative to its first sample
  AlignedFloats table;      // factor rows of sinc_len taps
  AlignedFloats buffer;     // 2 x sinc_len of history, then the current block
  AlignedFloats scratch;    // output of one block (output_frames_max samples)
  size_t scratch_len = 0;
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
  s->scratch = aligned_floats(s->scratch_len);
  if (!s->table || !s->buffer || !s->scratch) return err("Out of memory for the sinc table");
  build_table(s->table.get(), s->sinc_len, s->factor, static_cast<double>(cutoff));
  s->kernels = &pick_kernels(s->sinc_len);
  return SincFixedInResampler(std::move(s));
}

size_t SincFixedInResampler::block_size() const { return s_->block; }
size_t SincFixedInResampler::sinc_len() const { return s_->sinc_len; }

size_t SincFixedInResampler::output_frames_max() const {
  return s_->scratch_len;
}

std::span<const float> SincFixedInResampler::table_row(size_t subindex) const {
  return {s_->row(subindex), s_->sinc_len};
}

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

  float* dst = s.scratch.get();
  size_t n = 0;

  const Kernels& kern = *s.kernels;
  const auto factor = static_cast<long>(s.factor);
  const double factor_d = static_cast<double>(s.factor);
  const double t_ratio = s.t_ratio;
  const double end_idx =
      static_cast<double>(static_cast<long>(s.block) - static_cast<long>(L + 1) - static_cast<long>(std::ceil(t_ratio)));
  const float* base = buf + 2 * L;  // buffer position of the block's first sample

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

  double idx = s.last_index;
  while (idx < end_idx) {
    if (n == s.scratch_len) return err("Resampler output buffer overflow");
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
  s.last_index = idx - static_cast<double>(s.block);
  out.insert(out.end(), dst, dst + n);
  return {};
}

}  // namespace quillmar::audio_processing
