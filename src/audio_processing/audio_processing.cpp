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
  return make_sinc_resampler_with(ratio, true);
}

Result<std::unique_ptr<BlockResampler>> make_sinc_resampler_with(double ratio, bool avx512) {
  SincParameters parameters = kSincParameters;
  parameters.avx512 = avx512;
  auto r = SincFixedInResampler::create(ratio, kMaxRelativeRatio, kBlockSize, parameters);
  if (!r.ok()) return err(r.error());
  return std::unique_ptr<BlockResampler>(std::make_unique<SincBlockResampler>(std::move(r).value()));
}

namespace {

// The samples of a span, handed out without copying.
class SpanSource final : public MonoSource {
 public:
  explicit SpanSource(std::span<const float> samples) : samples_(samples) {}
  size_t size() const override { return samples_.size(); }
  size_t read(std::span<float> out) override {
    const size_t n = std::min(out.size(), samples_.size() - at_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }
  bool rewind() override {
    at_ = 0;
    return true;
  }
  // The next n samples in place.
  std::span<const float> next(size_t n) {
    const auto view = samples_.subspan(at_, n);
    at_ += n;
    return view;
  }

 private:
  std::span<const float> samples_;
  size_t at_ = 0;
};

// Exactly n samples from the source; what it cannot deliver (a file that shrank meanwhile) is silence.
std::span<const float> next_block(MonoSource& source, size_t n, std::vector<float>& scratch) {
  if (auto* span_source = dynamic_cast<SpanSource*>(&source)) return span_source->next(n);
  scratch.resize(n);
  size_t got = 0;
  while (got < n) {
    const size_t r = source.read(std::span<float>(scratch.data() + got, n - got));
    if (r == 0) break;
    got += r;
  }
  std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(got), scratch.end(), 0.0f);
  return std::span<const float>(scratch.data(), n);
}

// Every sample of the source in memory; only the fallback, which the sinc road never takes with a
// valid rate, needs that.
std::vector<float> all_samples(MonoSource& source) {
  std::vector<float> scratch;
  if (!source.rewind()) return {};
  const std::span<const float> all = next_block(source, source.size(), scratch);
  return std::vector<float>(all.begin(), all.end());
}

std::vector<float> linear_fallback(MonoSource& source, uint32_t sample_rate) {
  if (auto* span_source = dynamic_cast<SpanSource*>(&source)) {
    (void)span_source->rewind();
    return resample_linear(span_source->next(span_source->size()), sample_rate);
  }
  return resample_linear(all_samples(source), sample_rate);
}

}  // namespace

std::vector<float> process_for_whisper_with(std::span<const float> samples, uint32_t sample_rate,
                                            const BlockResamplerFactory& factory) {
  SpanSource source(samples);
  return process_for_whisper_with(source, sample_rate, factory);
}

std::vector<float> process_for_whisper_with(MonoSource& source, uint32_t sample_rate,
                                            const BlockResamplerFactory& factory) {
  const size_t n = source.size();
  std::vector<float> scratch;
  // 1. Nothing in, nothing out; no resampler is created.
  if (n == 0) return {};
  // 2. Already at the target rate: an exact copy.
  if (sample_rate == kTargetRate) {
    const std::span<const float> all = next_block(source, n, scratch);
    return std::vector<float>(all.begin(), all.end());
  }

  // 3. One resampler for the whole call, its ratio fixed at creation.
  const double ratio = static_cast<double>(kTargetRate) / static_cast<double>(sample_rate);
  auto created = factory(ratio);
  if (!created.ok()) {
    log::get(log::kAudioProcessing)
        ->warn("Sinc-Resampler init fehlgeschlagen ({}), verwende lineare Interpolation.", created.error());
    return linear_fallback(source, sample_rate);
  }
  BlockResampler& resampler = *created.value();

  // 4. Expected length; the output is reserved once, and every block appends straight to it.
  const size_t expected = ceil_count(ratio, n);
  std::vector<float> output;
  // (Upsampling blocks can give more than 4096 samples; the room for one whole block's output
  // keeps the last block from moving the whole output.)
  output.reserve(expected + std::max(kBlockSize, resampler.output_frames_max()));
  advise_huge_pages(output.data(), output.capacity());

  // 5. Complete blocks, one continuous stream.
  const size_t complete = n / kBlockSize;
  for (size_t b = 0; b < complete; ++b) {
    Status st = resampler.process(next_block(source, kBlockSize, scratch), output);
    if (!st.ok()) {
      log::get(log::kAudioProcessing)
          ->warn("Sinc-Resampler Chunk-Fehler ({}), verwende lineare Interpolation.", st.error());
      output = {};
      return linear_fallback(source, sample_rate);
    }
  }

  // 6. The rest, zero-filled to a whole block; only the part that stems from real samples is kept.
  //    A failure here leaves the output of the complete blocks (no warning, no fallback).
  const size_t rest = n % kBlockSize;
  if (rest != 0) {
    std::vector<float> last(kBlockSize, 0.0f);
    const std::span<const float> tail = next_block(source, rest, scratch);
    std::copy(tail.begin(), tail.end(), last.begin());
    const size_t before = output.size();
    Status st = resampler.process(last, output);
    if (st.ok()) {
      const size_t keep = std::min(output.size() - before, ceil_count(ratio, rest));
      output.resize(before + keep);
    } else {
      output.resize(before);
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

std::vector<float> process_for_whisper(MonoSource& source, uint32_t sample_rate) {
  return audio_processing::process_for_whisper_with(source, sample_rate, audio_processing::make_sinc_resampler);
}

}  // namespace quillmar
