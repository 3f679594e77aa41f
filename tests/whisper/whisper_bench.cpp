// Transcription overhead: WhisperRunner::transcribe end to end against whisper_full_with_state alone
// on the same 16 kHz samples and the same model (random weights with the real "tiny" dimensions).
// Download memory: resident set size while a 1 GiB model streams from a local server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <fstream>
#include <memory>

#include "common/test_env.hpp"
#include "common/wav_reader.hpp"
#include "platform/process/process.hpp"
#include "whisper.h"
#include "whisper/model_store.hpp"
#include "whisper/transcription_params.hpp"
#include "whisper/whisper_runner.hpp"
#include "whisper_test_support.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Fixture {
  quillmar::test::TempDir dir;
  fs::path model = dir.path() / "ggml-tiny.bin";
  fs::path wav = dir.path() / "speech16k.wav";
  std::vector<float> samples;

  Fixture() {
    quillmar::test::write_test_model(model, /*tiny=*/true);
    const fs::path speech = dir.path() / "speech.wav";
    quillmar::test::write_speech_wav(speech, "Guten Morgen, wir messen die Dauer einer kurzen Transkription.");
    // sox brings it to 16 kHz, so transcribe's resampling step passes the samples through.
    auto sox = quillmar::platform::process::run("sox", {speech.string(), "-r", "16000", wav.string()});
    if (!sox.ok() || !sox.output->success()) throw std::runtime_error("sox failed");
    auto reader = quillmar::WavReader::open(wav);
    for (int16_t v : reader.value().read_i16()) samples.push_back(static_cast<float>(v) / 32767.0f);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_TranscribeVsWhisperFull(benchmark::State& state) {
  Fixture& f = fixture();
  quillmar::WhisperRunner runner;
  runner.set_model_path(f.model);

  const whisper_context_params cp = quillmar::transcription_context_params();
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(f.model.c_str(), cp);
  const whisper_full_params fp = quillmar::transcription_full_params();

  double total_transcribe = 0, total_full = 0, total_load = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto text = runner.transcribe(f.wav.string());
    total_transcribe += seconds_since(t0);
    if (!text.ok()) state.SkipWithError(text.error().c_str());

    // A fresh state as transcribe has (its sampling seed starts anew), made outside the timing.
    whisper_state* wstate = whisper_init_state(ctx);
    auto t1 = Clock::now();
    const int rc = whisper_full_with_state(ctx, wstate, fp, f.samples.data(), static_cast<int>(f.samples.size()));
    total_full += seconds_since(t1);
    whisper_free_state(wstate);
    if (rc != 0) state.SkipWithError("whisper_full_with_state failed");

    // whisper.cpp's own load of model and state, which transcribe repeats on every call by design.
    auto t2 = Clock::now();
    whisper_context* fresh = whisper_init_from_file_with_params_no_state(f.model.c_str(), cp);
    whisper_state* fresh_state = whisper_init_state(fresh);
    total_load += seconds_since(t2);
    whisper_free_state(fresh_state);
    whisper_free(fresh);
  }
  whisper_free(ctx);
  const double n = static_cast<double>(state.iterations());
  state.counters["audio_s"] = static_cast<double>(f.samples.size()) / 16000.0;
  state.counters["transcribe_s"] = total_transcribe / n;
  state.counters["whisper_full_s"] = total_full / n;
  state.counters["whisper_load_s"] = total_load / n;
  state.counters["ratio"] = total_transcribe / total_full;
  state.counters["ratio_vs_load_and_full"] = total_transcribe / (total_full + total_load);
}
BENCHMARK(BM_TranscribeVsWhisperFull)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Samples the resident set when the download passes 64 MiB and at its end.
class RssSink : public quillmar::EventSink {
 public:
  void emit(std::string_view, const nlohmann::json& payload) override {
    const int percent = payload.get<int>();
    if (percent >= 6 && rss_at_64mib < 0) rss_at_64mib = status_kib("VmRSS:");
    if (percent == 100) rss_at_end = status_kib("VmRSS:");
  }
  long rss_at_64mib = -1;
  long rss_at_end = -1;
};

void BM_DownloadResidentMemory(benchmark::State& state) {
  quillmar::test::TempDir home;
  quillmar::test::ScopedEnv home_env("HOME", home.path().string());
  quillmar::test::ModelServer server;
  quillmar::test::ScopedEnv repo("QUILLMAR_MODEL_REPOSITORY_URL", server.base_url());
  const long before = status_kib("VmRSS:");
  RssSink sink;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto path = quillmar::download_model("stream-1073741824", sink);  // 1 GiB, 64 MiB is its 6 %
    secs = seconds_since(t0);
    if (!path.ok()) state.SkipWithError(path.error().c_str());
    else fs::remove(path.value());
  }
  state.counters["rss_before_MiB"] = before / 1024.0;
  state.counters["rss_64MiB_MiB"] = sink.rss_at_64mib / 1024.0;
  state.counters["rss_1GiB_MiB"] = sink.rss_at_end / 1024.0;
  state.counters["hwm_MiB"] = status_kib("VmHWM:") / 1024.0;
  state.counters["MiB_per_s"] = 1024.0 / secs;
}
BENCHMARK(BM_DownloadResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
