#include "vad/vad.hpp"

#include <algorithm>

#include "audio_processing/linear_resample.hpp"
#include "common/log.hpp"
#include "vad/fvad.h"
#include "vad/vad_internal.hpp"
#include "wav/mono_stream.hpp"
#include "wav/wav_reader.hpp"

namespace quillmar {
namespace {

constexpr size_t kFramesPerRead = 4096;

// Appends the next mono samples of the file to `out`; false at the end.
bool next_mono(WavMonoStream& mono, std::vector<int16_t>& out) {
  const size_t old = out.size();
  out.resize(old + kFramesPerRead);
  const size_t got = mono.read(std::span<int16_t>(out.data() + old, kFramesPerRead));
  out.resize(old + got);
  return got > 0;
}

// Classifies 480-sample frames as they arrive; the detector is made with the first whole frame.
class FrameCounter {
 public:
  ~FrameCounter() {
    if (detector_ != nullptr) fvad_free(detector_);
  }
  // False when the detector cannot be created.
  bool push(const int16_t* samples, size_t n) {
    while (n > 0) {
      const size_t take = std::min(n, vad::kFrameLength - fill_);
      std::copy_n(samples, take, frame_ + fill_);
      fill_ += take;
      samples += take;
      n -= take;
      if (fill_ == vad::kFrameLength) {
        if (detector_ == nullptr) {
          detector_ = fvad_new();
          if (detector_ == nullptr) return false;
          fvad_set_sample_rate(detector_, vad::kDetectorRate);
          fvad_set_mode(detector_, vad::kDetectorMode);
        }
        if (fvad_process(detector_, frame_, vad::kFrameLength) == 1) ++counts_.speech;
        ++counts_.total;
        fill_ = 0;
      }
    }
    return true;
  }
  const vad::FrameCounts& counts() const { return counts_; }

 private:
  Fvad* detector_ = nullptr;
  int16_t frame_[vad::kFrameLength] = {};
  size_t fill_ = 0;
  vad::FrameCounts counts_;
};

// The stream brought to 16 kHz (linear_value_i16 at each position), each output fed to the counter;
// false when the detector cannot be created.
bool count_streamed(WavMonoStream& mono, uint32_t rate, FrameCounter& counter) {
  std::vector<int16_t> window;  // mono samples window_first .. window_first + size - 1
  const size_t n = mono.size();
  if (rate == static_cast<uint32_t>(vad::kDetectorRate)) {
    while (next_mono(mono, window)) {
      if (!counter.push(window.data(), window.size())) return false;
      window.clear();
    }
    return true;
  }
  if (rate == 0 || n == 0) return true;
  const double q = static_cast<double>(rate) / static_cast<double>(vad::kDetectorRate);
  const size_t m = linear_length(n, q);
  size_t window_first = 0;
  bool more = true;
  std::vector<int16_t> out;
  out.reserve(kFramesPerRead);
  for (size_t i = 0; i < m; ++i) {
    const double p = q * static_cast<double>(i);
    const auto k = static_cast<size_t>(p);
    // Samples k and k + 1 must be in the window (or past the end of the file).
    while (more && k + 2 > window_first + window.size()) {
      if (k > window_first) {
        const size_t drop = std::min(k - window_first, window.size());
        window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(drop));
        window_first += drop;
      }
      more = next_mono(mono, window);
    }
    auto at = [&](size_t j) -> double {
      return j < n && j >= window_first && j - window_first < window.size() ? window[j - window_first] : 0.0;
    };
    out.push_back(linear_value_i16(at(k), at(k + 1), p));
    if (out.size() == kFramesPerRead) {
      if (!counter.push(out.data(), out.size())) return false;
      out.clear();
    }
  }
  return counter.push(out.data(), out.size());
}

}  // namespace

float speech_ratio(const std::string& wav_path) {
  // 1. Open.
  auto stream = WavStream::open(wav_path);
  if (!stream.ok()) {
    log::get(log::kVad)->warn("VAD konnte WAV nicht lesen ({}), überspringe Check.", stream.error());
    return 1.0f;
  }
  const uint32_t rate = stream.value().spec().sample_rate;

  // 2.-3. Every sample as 16-bit mono, brought to 16 kHz, streamed through the detector (5.-6.):
  //       the file is never held whole.
  WavMonoStream mono(std::move(stream.value()));
  FrameCounter counter;
  if (!count_streamed(mono, rate, counter)) {
    // The detector could not be created (memory exhausted): the file cannot be measured.
    log::get(log::kVad)->warn("VAD konnte WAV nicht lesen ({}), überspringe Check.", "Speicher erschöpft");
    return 1.0f;
  }

  // 4. Too short for one frame: no detector was made.
  const vad::FrameCounts& counts = counter.counts();
  if (counts.total == 0) return 1.0f;

  // 7. The share of speech frames.
  const float ratio = static_cast<float>(counts.speech) / static_cast<float>(counts.total);

  // 8. Report.
  log::get(log::kVad)->info("VAD: {}/{} Frames mit Sprache ({:.0f}%)", counts.speech, counts.total, ratio * 100.0f);
  return ratio;
}

}  // namespace quillmar
