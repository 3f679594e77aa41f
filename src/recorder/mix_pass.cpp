#include "recorder/mix_pass.hpp"

#include "recorder/wav_writer.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define QUILLMAR_MIX_AVX2 1
#endif

namespace quillmar::recorder {

void mix_level_convert_scalar(std::span<const float> mic, size_t first_index, uint16_t channels,
                              const float* system, size_t system_first, size_t system_count, LevelSums& level,
                              int16_t* pcm) {
  const size_t n = mic.size();
  const size_t whole = n & ~size_t{3};
  if (system == nullptr) {
    for (size_t i = 0; i < n; ++i) {
      const double x = mic[i];
      level.s[i < whole ? (i & 3) : 0] += x * x;
      pcm[i] = sample_to_i16(mic[i]);
    }
    return;
  }
  size_t frame = first_index / channels;
  size_t channel = first_index % channels;
  for (size_t i = 0; i < n; ++i) {
    const size_t rel = frame - system_first;
    const float s = rel < system_count ? system[rel] * 0.75f : 0.0f;
    float v = mic[i] + s;
    if (v < -1.0f) v = -1.0f;
    if (v > 1.0f) v = 1.0f;
    const double x = v;
    level.s[i < whole ? (i & 3) : 0] += x * x;
    pcm[i] = sample_to_i16(v);
    if (++channel == channels) channel = 0, ++frame;
  }
}

#ifdef QUILLMAR_MIX_AVX2
namespace {

// No "fma" in the target: a fused multiply-add would round differently from the plain form.
#define QUILLMAR_AVX2 __attribute__((target("avx2")))

// Squares of eight values added to the four sums in the plain form's order (values 0-3, then 4-7).
QUILLMAR_AVX2 inline __m256d add_level(__m256d sums, __m256 v) {
  const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
  const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
  sums = _mm256_add_pd(sums, _mm256_mul_pd(lo, lo));
  return _mm256_add_pd(sums, _mm256_mul_pd(hi, hi));
}

// sample_to_i16 of eight values.
QUILLMAR_AVX2 inline void store_i16(int16_t* out, __m256 x) {
  __m256 v = _mm256_mul_ps(x, _mm256_set1_ps(32767.0f));
  const __m256 ordered = _mm256_cmp_ps(v, v, _CMP_ORD_Q);
  v = _mm256_max_ps(v, _mm256_set1_ps(-32768.0f));
  v = _mm256_min_ps(v, _mm256_set1_ps(32767.0f));
  v = _mm256_and_ps(v, ordered);  // NaN gives 0
  const __m256i i32 = _mm256_cvttps_epi32(v);
  const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(i32), _mm256_extracti128_si256(i32, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
}

// mic + s, limited to [-1, 1]; a NaN stays NaN as in the plain form (max/min return their second
// operand when one is NaN).
QUILLMAR_AVX2 inline __m256 mix(__m256 mic, __m256 s) {
  __m256 v = _mm256_add_ps(mic, s);
  v = _mm256_max_ps(_mm256_set1_ps(-1.0f), v);
  return _mm256_min_ps(_mm256_set1_ps(1.0f), v);
}

// The vector part over whole groups of eight; returns how many samples it did (a multiple of 8).
QUILLMAR_AVX2 size_t pass_avx2(const float* mic, size_t n, size_t first_index, uint16_t channels,
                               const float* system, size_t system_first, size_t system_count, LevelSums& level,
                               int16_t* pcm) {
  __m256d sums = _mm256_loadu_pd(level.s);
  const size_t whole = n & ~size_t{7};
  size_t i = 0;
  if (system == nullptr) {
    for (; i < whole; i += 8) {
      const __m256 v = _mm256_loadu_ps(mic + i);
      sums = add_level(sums, v);
      store_i16(pcm + i, v);
    }
  } else if (channels == 1 || channels == 2) {
    // The frames of the whole groups that all have a system value.
    const size_t first_frame = first_index / channels;
    const __m256 gain = _mm256_set1_ps(0.75f);
    for (; i < whole; i += 8) {
      const size_t f0 = first_frame + i / channels;  // first_index is even for two channels
      const size_t frames = 8 / channels;
      if (f0 < system_first || f0 + frames > system_first + system_count) break;
      __m256 s;
      if (channels == 1) {
        s = _mm256_mul_ps(_mm256_loadu_ps(system + (f0 - system_first)), gain);
      } else {
        const __m128 four = _mm_mul_ps(_mm_loadu_ps(system + (f0 - system_first)), _mm_set1_ps(0.75f));
        const __m256 wide = _mm256_castps128_ps256(four);
        s = _mm256_permutevar8x32_ps(wide, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
      }
      const __m256 v = mix(_mm256_loadu_ps(mic + i), s);
      sums = add_level(sums, v);
      store_i16(pcm + i, v);
    }
  }
  _mm256_storeu_pd(level.s, sums);
  return i;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace
#endif

void mix_level_convert(std::span<const float> mic, size_t first_index, uint16_t channels, const float* system,
                       size_t system_first, size_t system_count, LevelSums& level, int16_t* pcm) {
#ifdef QUILLMAR_MIX_AVX2
  const bool vector_form = have_avx2() && (system == nullptr || channels == 1 || (channels == 2 && first_index % 2 == 0));
  if (vector_form) {
    const size_t done =
        pass_avx2(mic.data(), mic.size(), first_index, channels, system, system_first, system_count, level, pcm);
    if (done == mic.size()) return;
    // The rest in the plain form: it goes on from `done` (a multiple of 8), so each sample lands in
    // the same sum as in a plain pass over the whole block.
    mix_level_convert_scalar(mic.subspan(done), first_index + done, channels, system, system_first, system_count,
                             level, pcm + done);
    return;
  }
#endif
  mix_level_convert_scalar(mic, first_index, channels, system, system_first, system_count, level, pcm);
}

}  // namespace quillmar::recorder
