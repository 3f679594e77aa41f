// Transcription around whisper.cpp:
//  - the fixed cost of transcribe by component (model check, model load and release, speech ratio,
//    reading + downmix + resampling) on 60 s of German speech at 48 kHz, each against
//    whisper_full_with_state on the same samples, interleaved round by round. The model has the real
//    "tiny" dimensions and random weights; such a model decodes garbage until the token limit and
//    through every temperature fallback, which would inflate the denominator. For this measurement
//    only, the decoder runs the product's settings with a single temperature (no fallbacks) and at
//    most 110 tokens per 30 s window (about 3.7 tokens a second, the rate of German speech); the
//    encoder, the expensive part, runs as in the product. It runs once with the "tiny" dimensions
//    and once with those of "medium", the product's default model (1.5 GB of random weights), whose
//    share is the realistic one.
//  - peak resident memory of the audio road of transcribe on one hour of 48 kHz stereo, each phase
//    in a child process of its own (the streamed speech ratio, the streamed reading to 16 kHz, the
//    former whole-file reading for comparison) and of loading the model.
//  - resident memory while a 1 GiB model streams from a local server.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "audio_processing/audio_processing.hpp"
#include "common/bench_stats.hpp"
#include "common/test_env.hpp"
#include "platform/process/process.hpp"
#include "support/wav_reader.hpp"
#include "vad/vad.hpp"
#include "wav/downmix.hpp"
#include "wav/wav_writer.hpp"
#include "whisper.h"
#include "whisper/model_file_check.hpp"
#include "whisper/model_store.hpp"
#include "whisper/transcription_params.hpp"
#include "whisper/whisper_runner.hpp"
#include "whisper_test_support.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quillmar::bench::Rounds;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Fixture {
  quillmar::test::TempDir dir;
  fs::path model = dir.path() / "ggml-tiny.bin";
  fs::path medium = dir.path() / "ggml-medium.bin";  // written when first asked for
  fs::path minute = dir.path() / "minute48k.wav";    // 60 s of speech, 48 kHz mono, as the recorder writes
  fs::path hour = dir.path() / "hour48k-stereo.wav";

  Fixture() {
    quillmar::test::write_test_model(model, /*tiny=*/true);
    quillmar::test::write_minute_of_speech(minute);
  }

  // One hour of 48 kHz stereo: the minute sixty times, the right channel a little quieter.
  void write_hour() {
    if (fs::exists(hour)) return;
    auto reader = quillmar::WavReader::open(minute);
    const std::vector<int16_t> one = reader.value().read_i16();
    auto writer = quillmar::WavWriter::create(hour, 2, 48000);
    std::vector<int16_t> frames(one.size() * 2);
    for (size_t i = 0; i < one.size(); ++i) {
      frames[2 * i] = one[i];
      frames[2 * i + 1] = static_cast<int16_t>(one[i] * 3 / 4);
    }
    for (int m = 0; m < 60; ++m) (void)writer.value().write_samples(frames.data(), frames.size());
    (void)writer.value().finalize();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The product's decoding settings with one temperature and a realistic number of tokens.
whisper_full_params realistic_params() {
  whisper_full_params p = quillmar::transcription_full_params();
  p.temperature_inc = 0.0f;
  p.max_tokens = 110;
  return p;
}

void transcribe_fixed_cost(benchmark::State& state, const fs::path& model, const std::string& label) {
  constexpr int kRounds = 10;
  Fixture& f = fixture();
  const whisper_context_params cp = quillmar::transcription_context_params();
  const whisper_full_params fp = realistic_params();
  Rounds check, load, vad, read, full, fixed, share;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto t = Clock::now();
      if (!quillmar::check_model_file(model)) state.SkipWithError("model check failed");
      const double t_check = seconds_since(t);

      t = Clock::now();
      const float ratio = quillmar::speech_ratio(f.minute.string());
      const double t_vad = seconds_since(t);
      benchmark::DoNotOptimize(ratio);

      t = Clock::now();
      auto samples = quillmar::read_for_whisper(f.minute);
      const double t_read = seconds_since(t);
      if (!samples) {
        state.SkipWithError(samples.error().c_str());
        return;
      }

      t = Clock::now();
      whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), cp);
      whisper_state* ws = ctx ? whisper_init_state(ctx) : nullptr;
      double t_load = seconds_since(t);
      if (ws == nullptr) {
        state.SkipWithError("model load failed");
        return;
      }

      t = Clock::now();
      const int rc = whisper_full_with_state(ctx, ws, fp, samples.value().data(),
                                             static_cast<int>(samples.value().size()));
      const double t_full = seconds_since(t);
      if (rc != 0) state.SkipWithError("whisper_full_with_state failed");

      t = Clock::now();
      whisper_free_state(ws);
      whisper_free(ctx);
      t_load += seconds_since(t);

      const double t_fixed = t_check + t_load + t_vad + t_read;
      check.add(t_check * 1e3), load.add(t_load * 1e3), vad.add(t_vad * 1e3), read.add(t_read * 1e3);
      full.add(t_full * 1e3), fixed.add(t_fixed * 1e3), share.add(100.0 * t_fixed / t_full);
    }
  }
  using quillmar::bench::print_figure;
  print_figure(label + ": model check", check, "ms", "-");
  print_figure(label + ": model load + release", load, "ms", "-");
  print_figure(label + ": speech ratio", vad, "ms", "-");
  print_figure(label + ": read + downmix + resample", read, "ms", "-");
  print_figure(label + ": fixed cost, sum of the above", fixed, "ms", "-");
  print_figure(label + ": whisper_full_with_state, 60 s", full, "ms", "denominator");
  print_figure(label + ": fixed cost / whisper_full", share, "%", "<= 3 %");
  quillmar::bench::print_note(label +
                              ": random weights; decoder: product settings, single temperature 0.3, "
                              "at most 110 tokens per 30 s window (for this measurement only)");
  state.counters["share_median_pct"] = share.median();
}

void BM_TranscribeFixedCostTiny(benchmark::State& state) { transcribe_fixed_cost(state, fixture().model, "tiny dims"); }
BENCHMARK(BM_TranscribeFixedCostTiny)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TranscribeFixedCostMedium(benchmark::State& state) {
  Fixture& f = fixture();
  if (!fs::exists(f.medium)) quillmar::test::write_test_model(f.medium, std::vector<std::string>{"--medium"});
  transcribe_fixed_cost(state, f.medium, "medium dims");
  fs::remove(f.medium);  // 1.5 GB
}
BENCHMARK(BM_TranscribeFixedCostMedium)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak resident memory a phase adds, measured in a child process so that phases do not see
// each other's freed memory; -1 when the child fails.
double child_peak_mib(const std::function<void()>& phase) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    quillmar::bench::reset_peak_rss();
    const long before = quillmar::bench::status_kib("VmRSS:");
    phase();
    const long peak = quillmar::bench::status_kib("VmHWM:") - before;
    (void)!::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  long peak = -1;
  if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return peak < 0 ? -1.0 : static_cast<double>(peak) / 1024.0;
}

void BM_TranscriptionMemoryOneHour(benchmark::State& state) {
  Fixture& f = fixture();
  f.write_hour();
  double vad = 0, streamed = 0, whole = 0, model = 0;
  size_t samples16k = 0;
  for (auto _ : state) {
    vad = child_peak_mib([&] { benchmark::DoNotOptimize(quillmar::speech_ratio(f.hour.string())); });
    streamed = child_peak_mib([&] {
      auto s = quillmar::read_for_whisper(f.hour);
      benchmark::DoNotOptimize(s.value().data());
    });
    // The former road: the data chunk, an int16 copy and a float copy at once, then the downmix.
    whole = child_peak_mib([&] {
      auto reader = quillmar::WavReader::open(f.hour);
      std::vector<float> samples;
      {
        const std::vector<int16_t> ints = reader.value().read_i16();
        samples.reserve(ints.size());
        for (int16_t v : ints) samples.push_back(static_cast<float>(v) / 32767.0f);
      }
      samples = quillmar::downmix_to_mono(samples, 2);
      auto out = quillmar::process_for_whisper(samples, 48000);
      benchmark::DoNotOptimize(out.data());
    });
    model = child_peak_mib([&] {
      whisper_context* ctx = whisper_init_from_file_with_params_no_state(f.model.c_str(),
                                                                         quillmar::transcription_context_params());
      whisper_state* ws = whisper_init_state(ctx);
      whisper_free_state(ws);
      whisper_free(ctx);
    });
    auto s = quillmar::read_for_whisper(f.hour);
    samples16k = s.value().size();
  }
  const double samples_mib = static_cast<double>(samples16k) * 4.0 / (1 << 20);
  using quillmar::bench::print_value;
  print_value("1 h 48 kHz stereo: 16 kHz float samples", samples_mib, "MiB", "-");
  print_value("peak added: streamed speech ratio", vad, "MiB", "small (no part of the file held)");
  print_value("peak added: streamed read to 16 kHz", streamed, "MiB",
              "<= 1.2 x samples = " + std::to_string(1.2 * samples_mib) + " MiB");
  print_value("peak added: former whole-file read", whole, "MiB", "(before, for comparison)");
  print_value("peak added: model load + state (tiny dims)", model, "MiB", "the model's own");
  print_value("audio road / 16 kHz samples", streamed / samples_mib, "x", "<= 1.2");
  quillmar::bench::print_note(
      "transcribe holds the 16 kHz samples while the model loads and runs, so its peak is the model's own "
      "(whisper.cpp's mel spectrogram for the hour included) plus the 16 kHz samples; a whole hour is not "
      "decoded here (the random model would take minutes)");
  state.counters["audio_road_vs_samples"] = streamed / samples_mib;
}
BENCHMARK(BM_TranscriptionMemoryOneHour)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Samples the resident set when the download passes 64 MiB and at its end.
class RssSink : public quillmar::EventSink {
 public:
  void emit(std::string_view, const nlohmann::json& payload) override {
    const int percent = payload.get<int>();
    if (percent >= 6 && rss_at_64mib < 0) rss_at_64mib = quillmar::bench::status_kib("VmRSS:");
    if (percent == 100) rss_at_end = quillmar::bench::status_kib("VmRSS:");
  }
  long rss_at_64mib = -1;
  long rss_at_end = -1;
};

void BM_DownloadResidentMemory(benchmark::State& state) {
  quillmar::test::TempDir home;
  quillmar::test::ScopedEnv home_env("HOME", home.path().string());
  quillmar::test::ModelServer server;
  quillmar::test::ScopedEnv repo("QUILLMAR_MODEL_REPOSITORY_URL", server.base_url());
  const long before = quillmar::bench::status_kib("VmRSS:");
  RssSink sink;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto path = quillmar::download_model("stream-1073741824", sink);  // 1 GiB, 64 MiB is its 6 %
    secs = seconds_since(t0);
    if (!path.ok())
      state.SkipWithError(path.error().c_str());
    else
      fs::remove(path.value());
  }
  state.counters["rss_before_MiB"] = before / 1024.0;
  state.counters["rss_64MiB_MiB"] = sink.rss_at_64mib / 1024.0;
  state.counters["rss_1GiB_MiB"] = sink.rss_at_end / 1024.0;
  state.counters["MiB_per_s"] = 1024.0 / secs;
  quillmar::bench::print_value("download: resident growth 64 MiB -> 1 GiB",
                               (sink.rss_at_end - sink.rss_at_64mib) / 1024.0, "MiB", "does not grow with the file");
}
BENCHMARK(BM_DownloadResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
