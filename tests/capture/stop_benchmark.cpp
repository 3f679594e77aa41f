// stop() on ten minutes of 48 kHz stereo microphone and loopback audio (mix + 16-bit WAV) against one
// plain buffered write of the same number of bytes; the "ratio" counter is the figure to watch (goal <= 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "process_tap/sample_buffer.hpp"
#include "recorder/recorder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Appends in blocks of 96000 floats, one second of 48 kHz stereo, with the last block cut to what
// remains. The phase counts interleaved samples at 96000 per second.
void fill(quillmar::SampleBuffer& buffer, size_t samples, float frequency) {
  std::vector<float> block(48000 * 2);
  for (size_t done = 0; done < samples; done += block.size()) {
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = 0.4f * std::sin(static_cast<float>(done + i) * frequency * 6.2831853f / 96000.0f);
    buffer.append(std::span<const float>(block.data(), std::min(block.size(), samples - done)));
  }
}

void BM_StopTenMinutesStereo(benchmark::State& state) {
  // 48000 × 2 × 600 = 57,600,000 floats, ten minutes of stereo.
  const size_t samples = size_t{48000} * 2 * 600;
  for (auto _ : state) {
    auto built = quillmar::recorder::AudioRecorder::create(std::string("Monitor of BlackHole 2ch"),
                                                           std::string("Monitor of BlackHole 2ch"));
    // If the recorder cannot be built on this machine, the benchmark is skipped, not failed.
    if (!built.ok()) {
      state.SkipWithError(built.error().c_str());
      return;
    }
    auto rec = std::move(built.value());
    fill(*rec.mic_buffer(), samples, 440.0f);
    fill(*rec.system_buffer(), samples, 220.0f);

    auto t0 = Clock::now();
    // Only stop() is timed, not the filling of the buffers.
    auto path = std::move(rec).stop();
    const double stop_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!path.ok()) {
      state.SkipWithError(path.error().c_str());
      return;
    }
    const auto bytes = std::filesystem::file_size(path.value());
    std::filesystem::remove(path.value());
    // Also removes the same path with its extension stripped.
    std::filesystem::remove(std::filesystem::path(path.value()).replace_extension());

    // The baseline writes the same byte count, filled with 1s, into the recording's directory, so
    // both writes target the same file system.
    std::vector<char> data(bytes, 1);
    const auto plain = std::filesystem::path(path.value()).replace_filename("quillmar-bench-plain.raw");
    t0 = Clock::now();
    std::FILE* f = std::fopen(plain.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    const double write_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::filesystem::remove(plain);

    // The reported iteration time is the stop time alone; the ratio counter compares it with the
    // plain write.
    state.SetIterationTime(stop_seconds);
    state.counters["stop_s"] = stop_seconds;
    state.counters["plain_write_s"] = write_seconds;
    state.counters["ratio"] = stop_seconds / write_seconds;
  }
}
// A single iteration, because each one fills 115 million floats.
BENCHMARK(BM_StopTenMinutesStereo)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
