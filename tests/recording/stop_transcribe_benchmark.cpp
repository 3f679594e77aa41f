// stop_recording on a 60 s recording against its two big parts alone on the same audio
// (AudioRecorder::stop + WhisperRunner::transcribe), with the real-"tiny"-sized generated model.
// Both sides run interleaved in one process, at least ten rounds; the figures are printed with
// their minimum and median next to the goal (the command's ratio to its parts <= 1.05).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "common/bench_stats.hpp"
#include "recording_support.hpp"
#include "shell/app_state.hpp"
#include "whisper/model_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quillmar::recorder::AudioRecorder;

class NoEvents : public quillmar::EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A microphone-only recorder whose buffer already holds the audio, as after 60 s of capture.
quillmar::Result<AudioRecorder> filled_recorder(const std::vector<float>& samples) {
  auto built = AudioRecorder::create(std::nullopt, std::nullopt);
  if (built.ok()) built.value().mic_buffer()->append(samples);
  return built;
}

void BM_StopRecordingSixtySeconds(benchmark::State& state) {
  quillmar::test::TempDir home, tmp, fixtures;
  quillmar::test::ScopedEnv home_env("HOME", home.path().string());
  quillmar::test::ScopedEnv tmp_env("TMPDIR", tmp.path().string());
  quillmar::test::SwVersStandIn no_sw_vers("", true);
  const fs::path model = quillmar::models_dir() / "ggml-tiny.bin";
  quillmar::test::write_test_model(model, true);

  // Sixty seconds of German speech at the virtual microphone's format (48 kHz mono).
  const fs::path minute = fixtures.path() / "minute.wav";
  quillmar::test::write_minute_of_speech(minute);
  const auto samples = quillmar::test::read_wav(minute);

  quillmar::WhisperRunner runner;
  runner.set_model_path(model);
  auto app_state = std::make_shared<quillmar::AppState>(runner);
  (void)runner.transcribe(minute.string());  // warm the file cache for both sides alike
  NoEvents events;

  // Each round measures both sides, the first side alternating, so a load change on the machine
  // weighs on both alike; the ratio is that of the sums.
  double command_total = 0, parts_total = 0;
  int round = 0;
  quillmar::bench::Rounds command_rounds, parts_rounds, ratio_rounds;
  for (auto _ : state) {
    double parts_seconds = 0, command_seconds = 0;
    for (int side = 0; side < 2; ++side) {
      const bool command_side = (side + round) % 2 == 1;
      auto rec = filled_recorder(samples);
      if (!rec.ok()) {
        state.SkipWithError(rec.error().c_str());
        return;
      }
      if (command_side) {
        *app_state->current_recorder.lock() = std::move(rec.value());
        *app_state->is_recording.lock() = true;
        const auto t0 = Clock::now();
        auto result = quillmar::stop_and_transcribe(*app_state, events);
        command_seconds = seconds_since(t0);
        if (!result.ok()) {
          state.SkipWithError(result.error().c_str());
          return;
        }
        // A hallucinated text leaves the copy behind.
        std::error_code ec;
        fs::remove(result.value().wav_path, ec);
      } else {
        const auto t0 = Clock::now();
        auto wav = std::move(rec.value()).stop();
        auto text = wav.ok() ? runner.transcribe(wav.value().string())
                             : quillmar::Result<std::string>(quillmar::Error{wav.error()});
        parts_seconds = seconds_since(t0);
        if (!text.ok()) {
          state.SkipWithError(text.error().c_str());
          return;
        }
        fs::remove(wav.value());
      }
    }
    std::fprintf(stderr, "round %d: command %.2f s, parts %.2f s\n", round, command_seconds, parts_seconds);
    ++round;
    command_total += command_seconds;
    parts_total += parts_seconds;
    command_rounds.add(command_seconds), parts_rounds.add(parts_seconds),
        ratio_rounds.add(command_seconds / parts_seconds);
    state.SetIterationTime(command_seconds);
  }
  state.counters["command_s"] = command_total / round;
  state.counters["parts_s"] = parts_total / round;
  state.counters["ratio"] = command_total / parts_total;
  quillmar::bench::print_figure("stop_recording, 60 s recording", command_rounds, "s", "-");
  quillmar::bench::print_figure("stop + transcribe alone, same audio", parts_rounds, "s", "-");
  quillmar::bench::print_figure("stop_recording / its parts, per round", ratio_rounds, "x", "<= 1.05");
}

BENCHMARK(BM_StopRecordingSixtySeconds)->UseManualTime()->Iterations(10)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
