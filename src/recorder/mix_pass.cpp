#include "recorder/mix_pass.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "wav/wav_writer.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define QUILLMAR_MIX_AVX2 1
#endif

namespace quillmar::recorder {

void mix_level_convert_scalar(std::span<const float> mic, size_t first_index, uint16_t channels, const float* system,
                              size_t system_first, size_t system_count, LevelSums& level, int16_t* pcm) {
  const size_t n = mic.size();
  const size_t whole = n & ~(LevelSums::kSums - 1);
  if (system == nullptr) {
    for (size_t i = 0; i < n; ++i) {
      const double x = mic[i];
      level.s[i < whole ? (i & (LevelSums::kSums - 1)) : 0] += x * x;
      pcm[i] = sample_to_i16(mic[i]);
    }
    return;
  }
  size_t frame = first_index / channels;
  size_t channel = first_index % channels;
  for (size_t i = 0; i < n; ++i) {
    const size_t rel = frame - system_first;
    const float v = mix_sample(mic[i], rel < system_count ? system[rel] : 0.0f);
    const double x = v;
    level.s[i < whole ? (i & (LevelSums::kSums - 1)) : 0] += x * x;
    pcm[i] = sample_to_i16(v);
    if (++channel == channels) channel = 0, ++frame;
  }
}

#ifdef QUILLMAR_MIX_AVX2
namespace {

// No "fma" in the target: a fused multiply-add would round differently from the plain form.
#define QUILLMAR_AVX2 __attribute__((target("avx2")))

// Squares of eight values added to two groups of four sums: values 0-3 to `a`, 4-7 to `b`.
QUILLMAR_AVX2 inline void add_level(__m256d& a, __m256d& b, __m256 v) {
  const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
  const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
  a = _mm256_add_pd(a, _mm256_mul_pd(lo, lo));
  b = _mm256_add_pd(b, _mm256_mul_pd(hi, hi));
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

// mix_sample of eight samples, `s` already multiplied by kSystemGain; a NaN stays NaN as in the
// plain form (max/min return their second operand when one is NaN).
QUILLMAR_AVX2 inline __m256 mix(__m256 mic, __m256 s) {
  __m256 v = _mm256_add_ps(mic, s);
  v = _mm256_max_ps(_mm256_set1_ps(-kMixLimit), v);
  return _mm256_min_ps(_mm256_set1_ps(kMixLimit), v);
}

// Two channels: the system values of four frames, each twice.
QUILLMAR_AVX2 inline __m256 system_pairs(const float* four, __m256 gain) {
  const __m256 wide = _mm256_castps128_ps256(_mm_loadu_ps(four));
  return _mm256_mul_ps(_mm256_permutevar8x32_ps(wide, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)), gain);
}

// The vector part over whole groups of sixteen, one sum per position as in the plain form; returns
// how many samples it did (a multiple of 16).
QUILLMAR_AVX2 size_t pass_avx2(const float* mic, size_t n, size_t first_index, uint16_t channels, const float* system,
                               size_t system_first, size_t system_count, LevelSums& level, int16_t* pcm) {
  __m256d s0 = _mm256_loadu_pd(level.s), s1 = _mm256_loadu_pd(level.s + 4);
  __m256d s2 = _mm256_loadu_pd(level.s + 8), s3 = _mm256_loadu_pd(level.s + 12);
  const size_t whole = n & ~(LevelSums::kSums - 1);
  size_t i = 0;
  if (system == nullptr) {
    for (; i < whole; i += 16) {
      const __m256 v0 = _mm256_loadu_ps(mic + i), v1 = _mm256_loadu_ps(mic + i + 8);
      add_level(s0, s1, v0);
      add_level(s2, s3, v1);
      store_i16(pcm + i, v0);
      store_i16(pcm + i + 8, v1);
    }
  } else if (channels == 1 || channels == 2) {
    // The frames of the whole groups that all have a system value.
    // f0 is the first frame of the group (first_index is even for two channels); counted on rather
    // than divided, as a division per group costs more than the group's arithmetic.
    const size_t frames = 16 / channels;
    const __m256 gain = _mm256_set1_ps(kSystemGain);
    for (size_t f0 = first_index / channels; i < whole; i += 16, f0 += frames) {
      if (f0 < system_first || f0 + frames > system_first + system_count) break;
      const float* sys = system + (f0 - system_first);
      __m256 a, b;
      if (channels == 1) {
        a = _mm256_mul_ps(_mm256_loadu_ps(sys), gain);
        b = _mm256_mul_ps(_mm256_loadu_ps(sys + 8), gain);
      } else {
        a = system_pairs(sys, gain);
        b = system_pairs(sys + 4, gain);
      }
      const __m256 v0 = mix(_mm256_loadu_ps(mic + i), a);
      const __m256 v1 = mix(_mm256_loadu_ps(mic + i + 8), b);
      add_level(s0, s1, v0);
      add_level(s2, s3, v1);
      store_i16(pcm + i, v0);
      store_i16(pcm + i + 8, v1);
    }
  }
  _mm256_storeu_pd(level.s, s0), _mm256_storeu_pd(level.s + 4, s1);
  _mm256_storeu_pd(level.s + 8, s2), _mm256_storeu_pd(level.s + 12, s3);
  return i;
}

// Eight frames of each 16 floats: (0 + left) + right, halved, as the plain downmix adds and
// divides (halving is exact, so multiplying by 0.5 rounds as dividing by 2 does); returns the
// frames done.
QUILLMAR_AVX2 size_t downmix_stereo_avx2(const float* samples, size_t frames, float* out) {
  const __m256 zero = _mm256_setzero_ps(), half = _mm256_set1_ps(0.5f);
  size_t f = 0;
  for (; f + 8 <= frames; f += 8) {
    const __m256 a = _mm256_loadu_ps(samples + 2 * f), b = _mm256_loadu_ps(samples + 2 * f + 8);
    // Per 128-bit lane: left = a0 a2 b0 b2, right = a1 a3 b1 b3; the 64-bit pieces then go in order.
    const __m256 left = _mm256_shuffle_ps(a, b, 0x88), right = _mm256_shuffle_ps(a, b, 0xDD);
    const __m256 mono = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(zero, left), right), half);
    _mm256_storeu_ps(out + f, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mono), 0xD8)));
  }
  return f;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace
#endif

void downmix_stereo_into(std::span<const float> samples, float* out) {
  size_t done = 0;
#ifdef QUILLMAR_MIX_AVX2
  if (have_avx2()) done = downmix_stereo_avx2(samples.data(), samples.size() / 2, out);
#endif
  downmix_into(samples.subspan(2 * done), 2, out + done);
}

void mix_level_convert(std::span<const float> mic, size_t first_index, uint16_t channels, const float* system,
                       size_t system_first, size_t system_count, LevelSums& level, int16_t* pcm) {
#ifdef QUILLMAR_MIX_AVX2
  const bool vector_form = have_avx2() &&
                           (system == nullptr || channels == 1 || (channels == 2 && first_index % 2 == 0));
  if (vector_form) {
    const size_t done = pass_avx2(mic.data(), mic.size(), first_index, channels, system, system_first, system_count,
                                  level, pcm);
    if (done == mic.size()) return;
    // The rest in the plain form: it goes on from `done` (a multiple of 16), so each sample lands in
    // the same sum as in a plain pass over the whole block.
    mix_level_convert_scalar(mic.subspan(done), first_index + done, channels, system, system_first, system_count, level,
                             pcm + done);
    return;
  }
#endif
  mix_level_convert_scalar(mic, first_index, channels, system, system_first, system_count, level, pcm);
}

namespace {

constexpr const char* kBufferUnreadable = "Die Aufnahme konnte nicht aus dem temporären Puffer gelesen werden.";

// 512 KiB of floats read per block, 256 KiB written.
constexpr size_t kStopBlock = size_t{1} << 17;
// A worker reads and mixes a block in parts this long, so that what one part reads, downmixes and
// mixes (about 200 KiB) stays in the core's own cache instead of passing through memory. Parts are
// whole groups of sixteen, so the level sums come out as over the whole block.
constexpr size_t kStopPart = size_t{1} << 14;

// The state the workers and the writing thread share. A worker may run at most `slots` blocks ahead
// of the writer, which bounds the memory whatever the length of the recording.
struct StopPipeline {
  struct Slot {
    std::vector<int16_t> pcm;
    size_t block = SIZE_MAX;  // the block whose result is in here, SIZE_MAX while none is
    double squares = 0.0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Slot> slots;
  size_t next = 0;     // the next block a worker takes
  size_t written = 0;  // blocks written so far
  std::optional<std::string> failure;
};

class StopWorker {
 public:
  StopWorker(const MixInput& input, StopPipeline& pipe, size_t blocks) : input_(input), pipe_(pipe), blocks_(blocks) {
    if (input.system != nullptr)
      system_.emplace(*input.system, input.system_channels, input.system_rate, input.mic_rate);
    in_.resize(kStopPart);
    sys_.resize(kStopPart / std::max<uint16_t>(input.mic_channels, 1) + 2);
  }

  void run() {
    for (;;) {
      size_t b = 0;
      {
        std::unique_lock lock(pipe_.mutex);
        pipe_.changed.wait(lock, [&] {
          return pipe_.failure || pipe_.next >= blocks_ || pipe_.next < pipe_.written + pipe_.slots.size();
        });
        if (pipe_.failure || pipe_.next >= blocks_) return;
        b = pipe_.next++;
      }
      StopPipeline::Slot& slot = pipe_.slots[b % pipe_.slots.size()];
      const bool ok = convert(b, slot);
      {
        std::lock_guard lock(pipe_.mutex);
        if (ok)
          slot.block = b;
        else if (!pipe_.failure)
          pipe_.failure = kBufferUnreadable;
      }
      pipe_.changed.notify_all();
      if (!ok) return;
    }
  }

 private:
  bool convert(size_t b, StopPipeline::Slot& slot) {
    const size_t begin = b * kStopBlock;
    const size_t end = std::min(begin + kStopBlock, input_.mic_size);
    slot.pcm.resize(end - begin);
    LevelSums level;
    for (size_t at = begin; at < end; at += kStopPart) {
      const size_t n = std::min(kStopPart, end - at);
      if (!input_.mic.read(at, std::span<float>(in_.data(), n))) return false;
      const float* sys_values = nullptr;
      size_t sys_first = 0, sys_count = 0;
      if (system_) {
        sys_first = at / input_.mic_channels;
        const size_t frame_end = (at + n - 1) / input_.mic_channels + 1;
        sys_count = frame_end <= system_->length() ? frame_end - sys_first
                                                   : system_->length() - std::min(system_->length(), sys_first);
        if (!system_->fill(sys_first, std::span<float>(sys_.data(), sys_count))) return false;
        sys_values = sys_.data();
      }
      mix_level_convert(std::span<const float>(in_.data(), n), at, input_.mic_channels, sys_values, sys_first,
                        sys_count, level, slot.pcm.data() + (at - begin));
    }
    slot.squares = level.total();
    return true;
  }

  const MixInput& input_;
  StopPipeline& pipe_;
  size_t blocks_;
  std::optional<SystemMixSource> system_;
  std::vector<float> in_;
  std::vector<float> sys_;
};

}  // namespace

unsigned default_stop_workers() {
  // Chosen by measurement, not by the core count (the stop benchmark compares 1, 2, 4 and 8): the
  // pass is mostly copying from the page cache, and with many workers they only contend for it.
  return 2;
}

Result<double> write_mixed_recording(const MixInput& input, WavWriter& writer, unsigned threads) {
  const size_t blocks = (input.mic_size + kStopBlock - 1) / kStopBlock;
  if (blocks == 0) return 0.0;
  if (threads == 0) threads = default_stop_workers();
  threads = static_cast<unsigned>(std::min<size_t>(threads, blocks));

  StopPipeline pipe;
  pipe.slots.resize(std::min<size_t>(blocks, size_t{2} * threads));
  std::vector<std::unique_ptr<StopWorker>> workers;
  std::vector<std::thread> running;
  for (unsigned t = 0; t < threads; ++t) workers.push_back(std::make_unique<StopWorker>(input, pipe, blocks));
  for (auto& w : workers) running.emplace_back([&w] { w->run(); });

  double squares = 0.0;
  for (size_t b = 0; b < blocks; ++b) {
    StopPipeline::Slot& slot = pipe.slots[b % pipe.slots.size()];
    {
      std::unique_lock lock(pipe.mutex);
      pipe.changed.wait(lock, [&] { return pipe.failure || slot.block == b; });
      if (pipe.failure) break;
    }
    // The slot stays this block's until `written` passes it, so it is read without the lock.
    Status s = writer.write_samples(slot.pcm.data(), slot.pcm.size());
    squares += slot.squares;
    {
      std::lock_guard lock(pipe.mutex);
      if (!s) pipe.failure = s.error();
      slot.block = SIZE_MAX;
      pipe.written = b + 1;
    }
    pipe.changed.notify_all();
    if (!s) break;
  }
  for (auto& t : running) t.join();
  if (pipe.failure) return err(*pipe.failure);
  return squares;
}

}  // namespace quillmar::recorder
