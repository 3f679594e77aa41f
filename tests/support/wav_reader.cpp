/*
 * Loads a WAV file through WavStream into two in-memory copies, one as 16-bit samples and one as
 * float samples. Each copy is read in blocks of at most kStep samples.
 */
#include "support/wav_reader.hpp"

#include <algorithm>
#include <span>

namespace quillmar {
namespace {

// Samples per read, so that an hour's file is not copied once more at once.
constexpr size_t kStep = size_t{1} << 20;

template <typename T, typename ReadFn>
std::vector<T> read_all(size_t samples, ReadFn read) {
  std::vector<T> out(samples);
  size_t done = 0;
  while (done < out.size()) {
    // A read that returns 0 ends the loop early, and the vector is then cut to what arrived. A
    // format the stream cannot deliver therefore ends up empty instead of zero-filled.
    const size_t n = read(std::span<T>(out.data() + done, std::min(kStep, out.size() - done)));
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

}  // namespace

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  auto opened = WavStream::open(path);
  if (!opened) return err(opened.error());
  WavStream& stream = opened.value();
  WavReader reader;
  reader.spec_ = stream.spec();
  // The lambdas capture the stream by reference; it lives in opened until open returns, after both
  // reads.
  reader.i16_ = read_all<int16_t>(stream.samples(), [&](std::span<int16_t> s) { return stream.read_i16(s); });
  reader.f32_ = read_all<float>(stream.samples(), [&](std::span<float> s) { return stream.read_f32(s); });
  return reader;
}

}  // namespace quillmar
