#include "audio_processing/audio_processing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <sys/mman.h>

#include "audio_processing/audio_processing_detail.hpp"
#include "audio_processing/sinc_resampler.hpp"
#include "common/log.hpp"

namespace quillmar {
namespace audio_processing {
namespace {

// Resampler settings.
constexpr double kMaxRelativeRatio = 2.0;
constexpr SincParameters kSincParameters{256, 0.95f, 128};

class SincBlockResampler final : public BlockResampler {
 public:
  explicit SincBlockResampler(SincFixedInResampler r) : r_(std::move(r)) {}
  Status process(std::span<const float> block, std::vector<float>& out) override { return r_.process(block, out); }
  size_t output_frames_max() const override { return r_.output_frames_max(); }

 private:
  SincFixedInResampler r_;
};

// Large outputs are written once, front to back: ask for transparent huge pages, which makes their
// first touch much cheaper (a hint; ignored where not supported).
void advise_huge_pages(float* data, size_t count) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = 2u << 20;
  const auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + count * sizeof(float)) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)count;
#endif
}

// ceil(r x n), the product in double precision.
size_t ceil_count(double r, size_t n) { return static_cast<size_t>(std::ceil(r * static_cast<double>(n))); }

}  // namespace

Result<std::unique_ptr<BlockResampler>> make_sinc_resampler(double ratio) {
  auto r = SincFixedInResampler::create(ratio, kMaxRelativeRatio, kBlockSize, kSincParameters);
  if (!r.ok()) return err(r.error());
  return std::unique_ptr<BlockResampler>(std::make_unique<SincBlockResampler>(std::move(r).value()));
}

std::vector<float> process_for_whisper_with(std::span<const float> samples, uint32_t sample_rate,
                                            const BlockResamplerFactory& factory) {
  // 1. Nothing in, nothing out; no resampler is created.
  if (samples.empty()) return {};
  // 2. Already at the target rate: an exact copy.
  if (sample_rate == kTargetRate) return std::vector<float>(samples.begin(), samples.end());

  // 3. One resampler for the whole call, its ratio fixed at creation.
  const double ratio = static_cast<double>(kTargetRate) / static_cast<double>(sample_rate);
  auto created = factory(ratio);
  if (!created.ok()) {
    log::get(log::kAudioProcessing)
        ->warn("Sinc-Resampler init fehlgeschlagen ({}), verwende lineare Interpolation.", created.error());
    return resample_linear(samples, sample_rate);
  }
  BlockResampler& resampler = *created.value();

  // 4. Expected length; the output is reserved once.
  const size_t n = samples.size();
  const size_t expected = ceil_count(ratio, n);
  std::vector<float> output;
  output.reserve(expected + kBlockSize);
  advise_huge_pages(output.data(), output.capacity());
  std::vector<float> scratch;
  scratch.reserve(resampler.output_frames_max());

  // 5. Complete blocks, one continuous stream.
  const size_t complete = n / kBlockSize;
  for (size_t b = 0; b < complete; ++b) {
    scratch.clear();
    Status st = resampler.process(samples.subspan(b * kBlockSize, kBlockSize), scratch);
    if (!st.ok()) {
      log::get(log::kAudioProcessing)
          ->warn("Sinc-Resampler Chunk-Fehler ({}), verwende lineare Interpolation.", st.error());
      return resample_linear(samples, sample_rate);
    }
    output.insert(output.end(), scratch.begin(), scratch.end());
  }

  // 6. The rest, zero-filled to a whole block; only the part that stems from real samples is kept.
  //    A failure here leaves the output of the complete blocks (no warning, no fallback).
  const size_t rest = n % kBlockSize;
  if (rest != 0) {
    std::vector<float> last(kBlockSize, 0.0f);
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(complete * kBlockSize), samples.end(), last.begin());
    scratch.clear();
    Status st = resampler.process(last, scratch);
    if (st.ok()) {
      const size_t keep = std::min(scratch.size(), ceil_count(ratio, rest));
      output.insert(output.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(keep));
    }
  }

  // 7. At most the expected length.
  if (output.size() > expected) output.resize(expected);
  return output;
}

}  // namespace audio_processing

std::vector<float> process_for_whisper(std::span<const float> samples, uint32_t sample_rate) {
  return audio_processing::process_for_whisper_with(samples, sample_rate, audio_processing::make_sinc_resampler);
}

std::vector<float> resample_linear(std::span<const float> samples, uint32_t sample_rate) {
  // A rate of 0 would make the step 0 and the length infinite; the callers never pass it: no samples.
  if (sample_rate == 0) return {};
  const size_t n = samples.size();
  const double q = static_cast<double>(sample_rate) / static_cast<double>(audio_processing::kTargetRate);
  const auto m = static_cast<size_t>(static_cast<double>(n) / q);
  std::vector<float> out(m);
  for (size_t i = 0; i < m; ++i) {
    const double p = q * static_cast<double>(i);
    const auto k = static_cast<size_t>(p);
    const float a = k < n ? samples[k] : 0.0f;
    const float b = k + 1 < n ? samples[k + 1] : 0.0f;
    const auto f = static_cast<float>(p - static_cast<double>(k));
    out[i] = a + (b - a) * f;
  }
  return out;
}

}  // namespace quillmar
