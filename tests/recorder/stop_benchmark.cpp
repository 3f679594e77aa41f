// The recorder's side of a long meeting, on the real recorder and its real sample buffers:
//  - stop() on ten minutes of 48 kHz stereo microphone and loopback audio (downmix, mix, limit,
//    level, 16-bit WAV) against one buffered write of the same bytes, cold (a new file) and warm
//    (the same file rewritten in place), interleaved round by round;
//  - resident memory after 10 minutes and after 3 hours of simulated capture (10 ms blocks into
//    both buffers), and stop() on that 3-hour recording.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_stats.hpp"
#include "process_tap/sample_buffer.hpp"
#include "recorder/recorder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quillmar::bench::Rounds;

constexpr size_t kRate = 48000;
constexpr size_t kChannels = 2;
constexpr size_t kBlock = kRate / 100 * kChannels;  // 10 ms, as the audio server delivers it

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One second of a tone with a slow level change, repeated; computing a sine per sample for three
// hours would take longer than the capture it simulates.
struct Pattern {
  std::vector<float> second;
  explicit Pattern(float frequency) : second(kRate * kChannels) {
    for (size_t i = 0; i < second.size(); ++i)
      second[i] = 0.4f * std::sin(static_cast<float>(i / kChannels) * frequency * 6.2831853f / kRate);
  }
};

// Appends `seconds` of audio to the microphone and the loopback buffer in 10 ms blocks, taking
// turns as the two capture threads would, starting at second `from`. The simulation runs hundreds
// of times faster than a meeting; where it gets ahead of a buffer's writer by more than a few
// chunks it waits for it (a real capture writes 384 KB/s per buffer), otherwise it would measure
// the disk's write-back instead of the buffer.
void capture(quillmar::recorder::AudioRecorder& rec, size_t from, size_t seconds);

quillmar::Result<quillmar::recorder::AudioRecorder> stereo_recorder() {
  return quillmar::recorder::AudioRecorder::create(std::string("Monitor of BlackHole 2ch"),
                                                   std::string("Monitor of BlackHole 2ch"));
}

void remove_recording(const fs::path& wav) {
  std::error_code ec;
  fs::remove(wav, ec);
  fs::remove(fs::path(wav).replace_extension(), ec);
}

// One buffered write of `data` through stdio, as the WAV writer does it; fsync is not asked for
// (neither does stop), so both write into the page cache.
double timed_write(const fs::path& path, const std::vector<char>& data, const char* mode) {
  const auto t0 = Clock::now();
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (f == nullptr) return -1.0;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return seconds_since(t0);
}

Pattern& mic_pattern() {
  static Pattern p(440.0f);
  return p;
}
Pattern& system_pattern() {
  static Pattern p(220.0f);
  return p;
}

void capture(quillmar::recorder::AudioRecorder& rec, size_t from, size_t seconds) {
  quillmar::SampleBuffer& mic = *rec.mic_buffer();
  quillmar::SampleBuffer& system = *rec.system_buffer();
  const Pattern& m = mic_pattern();
  const Pattern& y = system_pattern();
  for (size_t s = from; s < from + seconds; ++s) {
    for (size_t at = 0; at < m.second.size(); at += kBlock) {
      mic.append(std::span<const float>(m.second.data() + at, kBlock));
      system.append(std::span<const float>(y.second.data() + at, kBlock));
    }
    while (mic.pending_chunks() > 4 || system.pending_chunks() > 4)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void BM_StopTenMinutesVsWrites(benchmark::State& state) {
  constexpr int kRounds = 12;
  constexpr size_t kSeconds = 600;
  Rounds stop, cold, warm, vs_warm, vs_cold;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto built = stereo_recorder();
      if (!built.ok()) {
        state.SkipWithError(built.error().c_str());
        return;
      }
      auto rec = std::move(built.value());
      capture(rec, 0, kSeconds);
      const size_t bytes = rec.mic_buffer()->size() * 2 + 44;
      const fs::path plain = rec.temp_wav_path().parent_path() / "quillmar-bench-plain.raw";
      std::vector<char> data(bytes, 1);
      // The warm file exists already (its pages are in the cache); the cold one is made anew.
      (void)timed_write(plain, data, "wb");

      double s = 0, c = 0, w = 0;
      auto measure_stop = [&] {
        const auto t0 = Clock::now();
        auto path = std::move(rec).stop();
        s = seconds_since(t0);
        if (!path.ok())
          state.SkipWithError(path.error().c_str());
        else
          remove_recording(path.value());
        // stop lets go of the temporary files on a thread of its own after it returns; give that
        // time to end, so that it does not run into the next measurement.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      };
      auto measure_cold = [&] {
        const fs::path fresh = plain.parent_path() / "quillmar-bench-cold.raw";
        c = timed_write(fresh, data, "wb");
        fs::remove(fresh);
      };
      auto measure_warm = [&] { w = timed_write(plain, data, "r+b"); };
      // The order rotates, so neither side always runs right after the other.
      switch (round % 3) {
        case 0: measure_stop(), measure_cold(), measure_warm(); break;
        case 1: measure_cold(), measure_warm(), measure_stop(); break;
        default: measure_warm(), measure_stop(), measure_cold(); break;
      }
      fs::remove(plain);
      stop.add(s), cold.add(c), warm.add(w), vs_warm.add(s / w), vs_cold.add(s / c);
    }
  }
  state.counters["stop_median_s"] = stop.median();
  state.counters["warm_median_s"] = warm.median();
  quillmar::bench::print_figure("stop, 10 min 48 kHz stereo + loopback", stop, "s", "<= 2 x warm write");
  quillmar::bench::print_figure("cold write of the same bytes (new file)", cold, "s", "baseline");
  quillmar::bench::print_figure("warm write of the same bytes (rewrite)", warm, "s", "baseline");
  quillmar::bench::print_figure("stop / warm write, per round", vs_warm, "x", "<= 2.0");
  quillmar::bench::print_figure("stop / cold write, per round", vs_cold, "x", "(shown for reference)");
  quillmar::bench::print_note(
      "stop mixes on " + std::to_string(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)) +
      " threads and writes on the calling one; the temporary files are let go after it returns");
}
BENCHMARK(BM_StopTenMinutesVsWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory once both buffers' writers have caught up. The simulation lets up to four full
// chunks (1 MiB each) wait per buffer, which a real capture at 384 KB/s never does; reading while
// some wait would measure that backlog, not the length of the recording.
long settled_rss(quillmar::recorder::AudioRecorder& rec) {
  while (rec.mic_buffer()->pending_chunks() > 0 || rec.system_buffer()->pending_chunks() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return quillmar::bench::status_kib("VmRSS:");
}

void BM_ThreeHourRecordingMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto built = stereo_recorder();
    if (!built.ok()) {
      state.SkipWithError(built.error().c_str());
      return;
    }
    auto rec = std::move(built.value());
    // The patterns exist before the first reading, so both readings count them alike.
    (void)mic_pattern(), (void)system_pattern();
    const long before = quillmar::bench::status_kib("VmRSS:");
    capture(rec, 0, 600);
    const long at_10min = settled_rss(rec);
    const auto t_fill = Clock::now();
    capture(rec, 600, 3 * 3600 - 600);
    const double fill_s = seconds_since(t_fill);
    const long at_3h = settled_rss(rec);
    const size_t samples = rec.mic_buffer()->size();
    const size_t spilled = rec.mic_buffer()->on_file() + rec.system_buffer()->on_file();
    const size_t dropped = rec.mic_buffer()->dropped() + rec.system_buffer()->dropped();

    const auto t0 = Clock::now();
    auto path = std::move(rec).stop();
    const double stop_s = seconds_since(t0);
    if (!path.ok()) {
      state.SkipWithError(path.error().c_str());
      return;
    }
    const auto wav_bytes = fs::file_size(path.value());
    remove_recording(path.value());
    const long after_stop_hwm = quillmar::bench::status_kib("VmHWM:");

    quillmar::bench::print_value("resident memory before capture", before / 1024.0, "MiB", "-");
    quillmar::bench::print_value("resident memory after 10 min", at_10min / 1024.0, "MiB", "-");
    quillmar::bench::print_value("resident memory after 3 h", at_3h / 1024.0, "MiB", "-");
    quillmar::bench::print_value("resident growth 10 min -> 3 h", (at_3h - at_10min) / 1024.0, "MiB",
                                 "within a few MiB (<= 4)");
    quillmar::bench::print_value("peak resident memory incl. stop", after_stop_hwm / 1024.0, "MiB", "-");
    quillmar::bench::print_value("stop on the 3-hour recording", stop_s, "s", "(one reading)");
    quillmar::bench::print_note("3 h = " + std::to_string(samples) + " samples per buffer, " +
                                std::to_string(spilled * 4 >> 20) + " MiB of both buffers in the temporary file, " +
                                std::to_string(dropped) + " dropped, WAV " + std::to_string(wav_bytes >> 20) +
                                " MiB; filling 2 h 50 min took " + std::to_string(fill_s) + " s");
    state.counters["rss_growth_MiB"] = (at_3h - at_10min) / 1024.0;
    state.counters["stop_3h_s"] = stop_s;
  }
}
BENCHMARK(BM_ThreeHourRecordingMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
