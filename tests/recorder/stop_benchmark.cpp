// The recorder's side of a long meeting, on the real recorder and its real sample buffers:
//  - stop() on ten minutes of 48 kHz stereo microphone and loopback audio (downmix, mix, limit,
//    level, 16-bit WAV) against its floor in the same process, reading back every spilled float
//    and writing the WAV with nothing computed, and stop's pass alone on 1, 2, 4 and 8 workers,
//    interleaved round by round;
//  - resident memory after 10 minutes and after 3 hours of simulated capture (10 ms blocks into
//    both buffers), and stop() on that 3-hour recording.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capture/sample_buffer.hpp"
#include "common/bench_stats.hpp"
#include "recorder/mix_pass.hpp"
#include "recorder/recorder.hpp"
#include "support/sample_buffer.hpp"
#include "wav/wav_writer.hpp"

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
    while (quillmar::test::SampleBufferProbe::pending_chunks(mic) > 4 ||
           quillmar::test::SampleBufferProbe::pending_chunks(system) > 4)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Blocks of the size stop reads.
constexpr size_t kReadBlock = size_t{1} << 17;

// The floor of stop: read every spilled float of both buffers back and write the WAV of the
// microphone's sample count, with nothing computed in between (one thread).
double read_write_floor(const quillmar::recorder::AudioRecorder& rec, const fs::path& wav) {
  const quillmar::SampleBuffer& mic = *rec.mic_buffer();
  const quillmar::SampleBuffer& system = *rec.system_buffer();
  std::vector<float> in(kReadBlock);
  std::vector<int16_t> pcm(kReadBlock, 1);
  const auto t0 = Clock::now();
  auto writer = quillmar::WavWriter::create(wav, kChannels, kRate);
  if (!writer) return -1.0;
  for (size_t at = 0; at < mic.size(); at += kReadBlock) {
    const size_t n = std::min(kReadBlock, mic.size() - at);
    if (!mic.read(at, std::span<float>(in.data(), n))) return -1.0;
    benchmark::DoNotOptimize(in.data());
    if (!system.read(at, std::span<float>(in.data(), std::min(n, system.size() - std::min(at, system.size())))))
      return -1.0;
    benchmark::DoNotOptimize(in.data());
    if (!writer.value().write_samples(pcm.data(), n)) return -1.0;
  }
  if (!writer.value().finalize()) return -1.0;
  const double s = seconds_since(t0);
  fs::remove(wav);
  return s;
}

// The pass of stop alone on `threads` workers (0: as stop chooses), into a WAV beside the recording.
double timed_pass(const quillmar::recorder::AudioRecorder& rec, const fs::path& wav, unsigned threads) {
  const auto t0 = Clock::now();
  auto writer = quillmar::WavWriter::create(wav, kChannels, kRate);
  if (!writer) return -1.0;
  const quillmar::recorder::MixInput input{
      *rec.mic_buffer(), rec.mic_buffer()->size(), kChannels, kRate, rec.system_buffer().get(), kChannels, kRate};
  if (!quillmar::recorder::write_mixed_recording(input, writer.value(), threads)) return -1.0;
  if (!writer.value().finalize()) return -1.0;
  const double s = seconds_since(t0);
  fs::remove(wav);
  return s;
}

void BM_StopTenMinutesVsFloor(benchmark::State& state) {
  constexpr int kRounds = 12;
  constexpr size_t kSeconds = 600;
  constexpr unsigned kThreadCounts[] = {1, 2, 4, 8};
  constexpr size_t kVariants = std::size(kThreadCounts) + 1;  // the floor, then the thread counts
  Rounds stop, floor, vs_floor;
  std::vector<Rounds> pass(std::size(kThreadCounts));
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto built = stereo_recorder();
      if (!built.ok()) {
        state.SkipWithError(built.error().c_str());
        return;
      }
      auto rec = std::move(built.value());
      capture(rec, 0, kSeconds);
      while (quillmar::test::SampleBufferProbe::pending_chunks(*rec.mic_buffer()) > 0 ||
             quillmar::test::SampleBufferProbe::pending_chunks(*rec.system_buffer()) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const fs::path scratch = rec.temp_wav_path().parent_path() / "quillmar-bench-pass.wav";
      // The floor and the pass on each thread count in an order that rotates every round; stop
      // itself comes last, as it ends the recording. All of them read the same spilled pages.
      double f = 0;
      for (size_t k = 0; k < kVariants; ++k) {
        const size_t v = (k + static_cast<size_t>(round)) % kVariants;
        if (v == 0)
          f = read_write_floor(rec, scratch);
        else
          pass[v - 1].add(timed_pass(rec, scratch, kThreadCounts[v - 1]));
      }
      const auto t0 = Clock::now();
      auto path = std::move(rec).stop();
      const double s = seconds_since(t0);
      if (!path.ok()) {
        state.SkipWithError(path.error().c_str());
        return;
      }
      remove_recording(path.value());
      // stop lets go of the temporary files on a thread of its own after it returns; give that
      // time to end, so that it does not run into the next round.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.add(s), floor.add(f), vs_floor.add(s / f);
    }
  }
  state.counters["stop_median_s"] = stop.median();
  state.counters["floor_median_s"] = floor.median();
  namespace qb = quillmar::bench;
  qb::print_figure("stop, 10 min 48 kHz stereo + loopback", stop, "s", "<= 1.5 x read-back floor");
  qb::print_figure("read-back floor (read 461 MB, write WAV)", floor, "s", "baseline");
  qb::print_figure("stop / read-back floor, per round", vs_floor, "x", "<= 1.5 (median)");
  for (size_t t = 0; t < std::size(kThreadCounts); ++t)
    qb::print_figure("  the pass alone, " + std::to_string(kThreadCounts[t]) + " worker(s)", pass[t], "s",
                     "(choosing the workers)");
  qb::print_note("stop mixes on " + std::to_string(quillmar::recorder::default_stop_workers()) +
                 " worker(s) and writes on the calling thread; it runs last in each round, after the floor and "
                 "the passes (rotating order) over the same spilled pages");
}
BENCHMARK(BM_StopTenMinutesVsFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory once both buffers' writers have caught up. The simulation lets up to four full
// chunks (1 MiB each) wait per buffer, which a real capture at 384 KB/s never does; reading while
// some wait would measure that backlog, not the length of the recording.
long settled_rss(quillmar::recorder::AudioRecorder& rec) {
  while (quillmar::test::SampleBufferProbe::pending_chunks(*rec.mic_buffer()) > 0 ||
         quillmar::test::SampleBufferProbe::pending_chunks(*rec.system_buffer()) > 0)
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
    const size_t spilled = quillmar::test::SampleBufferProbe::on_file(*rec.mic_buffer()) +
                           quillmar::test::SampleBufferProbe::on_file(*rec.system_buffer());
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
