/*
 * Runs one whisper.cpp transcription of a WAV file per call, using only the model path and name
 * the runner keeps. transcribe first checks the model path and file and the recording's sample
 * rate, and logs a speech ratio. It then reads the audio as 16 kHz samples and only after that
 * loads a context and a state, runs whisper_full_with_state and joins the trimmed segment texts.
 * prepare_ggml routes ggml's aborts and log output to the program's log, once per process. A
 * cancel flag shared with copies of the runner is checked between steps and also handed to
 * whisper.cpp as its abort callback.
 */
#include "whisper/whisper_runner.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "audio_processing/audio_processing.hpp"
#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "common/path_names.hpp"
#include "common/utf8.hpp"
#include "ggml.h"
#include "vad/vad.hpp"
#include "wav/downmix.hpp"
#include "wav/wav_reader.hpp"
#include "whisper.h"
#include "whisper/model_file_check.hpp"
#include "whisper/model_store.hpp"
#include "whisper/transcription_params.hpp"
#include "whisper/unicode_text.hpp"

namespace quillmar {
namespace {

// The name used until set_model_path sets another, and the model whose file the constructor looks
// for.
constexpr const char* kDefaultModel = "medium";

constexpr const char* kNoModel = "Kein Whisper-Modell geladen. Bitte erst herunterladen.";
constexpr const char* kCannotCreateContext = "Failed to create a new whisper context.";
constexpr const char* kLoadFailed = "Whisper-Modell konnte nicht geladen werden: ";

// Rates that microphones and sound servers use span these (PulseAudio accepts 1 Hz to 384 kHz);
// outside them a header is damaged or made up, and resampling it to 16 kHz could make hours of
// audio out of a few kilobytes.
constexpr uint32_t kLowestRecordingRate = 8000;
constexpr uint32_t kHighestRecordingRate = 384000;

// Returns success when the file cannot be opened as WAV, so read_for_whisper reports that failure
// later. A header claiming 4000 Hz fails here, and the message gives the allowed range.
Status check_recording_rate(const std::string& wav_path) {
  auto wav = WavStream::open(wav_path);
  if (!wav) return {};  // the reader reports it in its own words below
  const uint32_t rate = wav.value().spec().sample_rate;
  if (rate >= kLowestRecordingRate && rate <= kHighestRecordingRate) return {};
  return err("Die Aufnahme hat eine ungültige Abtastrate: " + std::to_string(rate) + " Hz (möglich sind " +
             std::to_string(kLowestRecordingRate) + " bis " + std::to_string(kHighestRecordingRate) + " Hz)");
}

// Each log call ends its own line, so trailing newlines and carriage returns are stripped first. A
// null or newline-only text is dropped. Levels other than error and warn go to debug.
void forward_ggml_log(ggml_log_level level, const char* text, void*) {
  std::string_view line(text != nullptr ? text : "");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  auto log = log::get(log::kWhisper);
  switch (level) {
    case GGML_LOG_LEVEL_ERROR: log->error("whisper.cpp: {}", line); break;
    case GGML_LOG_LEVEL_WARN: log->warn("whisper.cpp: {}", line); break;
    default: log->debug("whisper.cpp: {}", line); break;
  }
}

// Flushes at once so the line is written even if the process ends right after this callback.
void log_ggml_abort(const char* message) {
  auto log = log::get(log::kWhisper);
  log->error("ggml-Abbruch: {}", message != nullptr ? message : "");
  log->flush();
}

// ggml's own abort handler forks a debugger for a backtrace; ours only logs. whisper.cpp's chatter
// goes to our log instead of stderr.
void prepare_ggml() {
  static std::once_flag once;
  // setenv with overwrite 0 leaves alone a GGML_NO_BACKTRACE that is already set. call_once keeps
  // this setup to a single run even when several runners or threads call it.
  std::call_once(once, [] {
    ::setenv("GGML_NO_BACKTRACE", "1", 0);
    ggml_set_abort_callback(&log_ggml_abort);
    whisper_log_set(&forward_ggml_log, nullptr);
  });
}

// Maps nonzero whisper_full return codes to text. Any code not listed, such as -7, gets the
// generic message carrying its number.
std::string full_error_text(int code) {
  switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
  }
}

// These deleters let unique_ptr free the context and state on every return and exception path in
// transcribe.
struct ContextDeleter {
  void operator()(whisper_context* c) const { whisper_free(c); }
};
struct StateDeleter {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

// error_len is optional. For example, valid_up_to 12 with a length of 2 gives "Index: 12, Length:
// 2."; without a length only the index is given.
std::string segment_utf8_error(const utf8::Fault& fault) {
  if (fault.error_len)
    return "Invalid UTF-8 detected in a string from Whisper. Index: " + std::to_string(fault.valid_up_to) +
           ", Length: " + std::to_string(*fault.error_len) + ".";
  return "Invalid UTF-8 detected in a string from Whisper. Index: " + std::to_string(fault.valid_up_to) + ".";
}

}  // namespace

// Context settings for every transcription: GPU device 0, flash attention off and DTW token
// timestamps off.
whisper_context_params transcription_context_params() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = true;
  p.flash_attn = false;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = whisper_aheads{0, nullptr};
  p.dtw_mem_size = 134217728;
  return p;
}

// Beam search with five beams on German, with no timestamps and no printing. transcribe adds only
// the abort callback to these settings.
whisper_full_params transcription_full_params() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.strategy = WHISPER_SAMPLING_BEAM_SEARCH;
  p.beam_search.beam_size = 5;
  p.beam_search.patience = 1.0f;
  p.language = "de";
  p.no_timestamps = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature = 0.3f;
  p.max_initial_ts = 1.0f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.55f;
  return p;
}

// stat only tests that something exists at that path. Whether it is a usable model is checked in
// transcribe.
WhisperRunner::WhisperRunner() : model_name_(kDefaultModel) {
  prepare_ggml();
  const std::filesystem::path candidate = models_dir() / model_file_name(kDefaultModel);
  struct stat info {};
  if (::stat(candidate.c_str(), &info) == 0) model_path_ = candidate;
}

void WhisperRunner::set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag) { cancel_ = std::move(flag); }

// The prefix is stripped repeatedly, so "ggml-ggml-small.bin" yields "small". If the stem is
// missing or not UTF-8, the name falls back to the default, but the path is still taken.
void WhisperRunner::set_model_path(std::filesystem::path path) {
  std::string name = kDefaultModel;
  if (auto stem = path_file_stem(path); stem && utf8::is_valid(*stem)) {
    std::string_view rest = *stem;
    while (rest.starts_with(kModelFilePrefix)) rest.remove_prefix(kModelFilePrefix.size());
    name = rest;
  }
  model_name_ = std::move(name);
  model_path_ = std::move(path);
}

Result<std::string> WhisperRunner::transcribe(const std::string& wav_path) const {
  if (!model_path_) return err(kNoModel);
  prepare_ggml();
  auto log = log::get(log::kWhisper);

  // The model is checked before the audio is read: reading a long recording only to learn that
  // the model cannot be used wastes the user's time.
  const std::string& model_path = model_path_->native();
  if (!utf8::is_valid(model_path)) return err("Ungültiger Modellpfad");
  // The path reaches whisper.cpp as a C string, so an embedded NUL would cut it short. It is
  // refused here, with the NUL's index in the message.
  if (const size_t nul = model_path.find('\0'); nul != std::string::npos)
    return err(kLoadFailed + std::string("A null byte was detected in a user-provided string. Index: ") +
               std::to_string(nul));
  if (Status checked = check_model_file(*model_path_); !checked) {
    log->warn("Modelldatei {} wird nicht geladen: {}", debug_path(*model_path_), checked.error());
    return err(kLoadFailed + checked.error());
  }
  if (Status rate = check_recording_rate(wav_path); !rate) return err(rate.error());

  // The speech ratio only goes to the log. It never decides whether transcription runs.
  const float ratio = speech_ratio(wav_path);
  log->info("VAD info: {:.0f}% Sprachanteil (nur Logging)", ratio * 100.0f);

  // Streamed through downmix and resampler: only the 16 kHz samples are held.
  auto loaded = read_for_whisper(wav_path);
  if (!loaded) return err(loaded.error());
  // Checked after the possibly long read and before the model is loaded.
  if (cancelled()) return err(kTranscriptionCancelled);
  std::vector<float> samples16k = std::move(loaded.value());

  // The duration shown is the sample count divided by 16000. For example, 480000 samples gives
  // 30.0s.
  log->info("Transkribiere {} Samples @ 16 kHz ({:.1f}s) mit Modell {}", samples16k.size(),
            static_cast<float>(samples16k.size()) / 16000.0f, model_name_);

  // whisper.cpp is C++ inside and can throw (std::out_of_range, bad_alloc); nothing of that may
  // leave here: it becomes the message of the step that was running.
  const std::string load_failed = kLoadFailed;
  // step holds the message prefix of the stage now running, so the catch blocks below can name it.
  // It is moved on as each stage begins.
  std::string step = load_failed;
  try {
    std::unique_ptr<whisper_context, ContextDeleter> ctx(
        whisper_init_from_file_with_params_no_state(model_path.c_str(), transcription_context_params()));
    if (!ctx) return err(load_failed + kCannotCreateContext);
    if (cancelled()) return err(kTranscriptionCancelled);

    step = "Whisper-State Fehler: ";
    std::unique_ptr<whisper_state, StateDeleter> state(whisper_init_state(ctx.get()));
    if (!state) return err(std::string("Whisper-State Fehler: ") + kCannotCreateContext);

    whisper_full_params params = transcription_full_params();
    // The atomic is passed as user data and read by a captureless lambda, which converts to the
    // plain function pointer that whisper.cpp expects. The const_cast only fits the void*
    // parameter; the callback does nothing but load the flag.
    if (cancel_) {
      params.abort_callback = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); };
      params.abort_callback_user_data = const_cast<std::atomic<bool>*>(cancel_.get());
    }
    const std::string full_failed = "Whisper-Transkription fehlgeschlagen: ";
    // Empty audio is refused here, after the model and state have loaded but before whisper_full
    // runs.
    if (samples16k.empty()) return err(full_failed + "Input sample buffer was empty.");

    step = full_failed;
    const int rc = whisper_full_with_state(ctx.get(), state.get(), params, samples16k.data(),
                                           static_cast<int>(samples16k.size()));
    if (rc != 0) {
      if (rc == -7) (void)state.release();  // whisper.cpp has freed the state on this path itself
      // When the flag is set, any nonzero code is reported as a cancellation rather than as a
      // whisper error.
      if (cancelled()) return err(kTranscriptionCancelled);
      return err(full_failed + full_error_text(rc));
    }

    step = "Whisper Segment-Text Fehler: ";
    std::string text;
    const int n_segments = whisper_full_n_segments_from_state(state.get());
    // The first segment that is not valid UTF-8 ends the whole transcription. Blank segments are
    // skipped and the rest joined with one space, so " Hallo" and " Welt " give "Hallo Welt".
    for (int i = 0; i < n_segments; ++i) {
      const char* raw = whisper_full_get_segment_text_from_state(state.get(), i);
      if (raw == nullptr) return err("Whisper Segment-Text Fehler: Whisper returned a null pointer.");
      const std::string_view segment(raw);
      if (auto fault = utf8::find_fault(segment))
        return err("Whisper Segment-Text Fehler: " + segment_utf8_error(*fault));
      const std::string_view trimmed = utf8::trim(segment);
      if (trimmed.empty()) continue;
      if (!text.empty()) text += ' ';
      text += trimmed;
    }
    // Freed explicitly in this order: the state goes before the context it was created from.
    state.reset();
    ctx.reset();
    return text;
  } catch (const std::exception& e) {
    return err(step + e.what());
  } catch (...) {
    return err(step + "unknown exception");
  }
}

}  // namespace quillmar
