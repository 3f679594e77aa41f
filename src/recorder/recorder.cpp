/*
 * Builds a recording from a microphone input stream plus, where one opens, a system-audio source,
 * each feeding its own shared sample buffer from its callback. create picks the microphone first,
 * then tries the process tap, then a named input device, and otherwise mirrors the microphone's
 * format with dual_ off. start, pause and resume drive the streams and the tap. stop consumes the
 * recorder: it destroys every source before reading the buffers, writes the mix through the
 * temporary file's own descriptor, and hands the buffers to BufferReleases so that freeing them
 * does not hold up the return.
 */
#include "recorder/recorder.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/debug_format.hpp"
#include "common/log.hpp"
#include "recorder/mix_pass.hpp"
#include "wav/downmix.hpp"
#include "wav/wav_writer.hpp"

namespace quillmar::recorder {

namespace ai = quillmar::platform::audio_input;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kRecorder); }

// Releases of stopped recordings' buffers, each on a thread of its own. The threads still running
// when the program ends are joined before the statics their buffers' writers use (the log) go:
// this object is made after the log, so it is destroyed before it.
class BufferReleases {
 public:
  // Created on first use; the constructor fixes its place in static destruction order.
  static BufferReleases& get() {
    static BufferReleases releases;
    return releases;
  }
  // The release threads never take mutex_, so joining them while holding it cannot deadlock.
  ~BufferReleases() {
    std::lock_guard hold(mutex_);
    for (auto& r : running_) r.thread.join();
  }

  // Throws std::system_error when no thread can be started.
  void release(std::shared_ptr<SampleBuffer> mic, std::shared_ptr<SampleBuffer> system) {
    std::lock_guard hold(mutex_);
    // Finished threads are reaped on each call, so running_ holds only threads that may still be
    // freeing memory.
    std::erase_if(running_, [](Running& r) {
      if (!r.done->load()) return false;
      r.thread.join();
      return true;
    });
    // Shared, so the flag lives as long as whichever of the thread and its Running entry lasts
    // longer.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // If the thread cannot start, the lambda holding the buffers is destroyed as the exception
    // leaves, so the buffers are freed on the calling thread.
    std::thread thread([mic = std::move(mic), system = std::move(system), done]() mutable {
      mic.reset();
      system.reset();
      // Set only after both resets, so a true flag means the buffers are already gone and the join
      // is short.
      done->store(true);
    });
    running_.push_back({std::move(thread), std::move(done)});
  }

 private:
  // Fetching the logger here finishes the log's statics before this object, which puts their
  // destruction after it.
  BufferReleases() { (void)logger(); }
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Running> running_;
};

// The first input device whose name is exactly `name`; devices whose name cannot be read are skipped.
Result<std::optional<ai::Device>> find_input_device(const ai::Host& host, const std::string& name) {
  auto devices = host.devices();
  if (!devices) return err(devices.error());
  for (auto& d : devices.value()) {
    // Output-only devices are passed over before their name is read.
    if (!d.supports_input()) continue;
    auto n = d.name();
    if (n && n.value() == name) return std::optional<ai::Device>(std::move(d));
  }
  // An empty optional means no match; an error means the device list itself failed.
  return std::optional<ai::Device>();
}

// Keeps the config the stream was built with, so the caller can take its rate and channel count.
struct SecondaryStream {
  std::unique_ptr<ai::InputStream> stream;
  ai::StreamConfig config;
};

Result<SecondaryStream> open_secondary_stream(const ai::Host& host, const std::string& name,
                                              const std::shared_ptr<SampleBuffer>& buffer) {
  auto found = find_input_device(host, name);
  if (!found) return err(found.error());
  if (!found.value()) return err("Gerät '" + name + "' nicht gefunden.");
  const ai::Device& device = *found.value();
  auto config = device.default_input_config();
  if (!config) return err(config.error());
  // The callback holds its own copy of the buffer pointer, so the buffer stays alive as long as
  // the stream can deliver.
  auto stream = device.build_input_stream(
      config.value(), [buffer](std::span<const float> s) { buffer->append(s); },
      [](const std::string& e) { log::get(log::kRecorder)->error("System-Audio-Fehler: {}", e); });
  if (!stream) return err(stream.error());
  return SecondaryStream{std::move(stream.value()), config.value()};
}

}  // namespace

Result<AudioRecorder> AudioRecorder::create(const std::optional<std::string>& input_device,
                                            const std::optional<std::string>& system_audio_device) {
  const ai::Host host = ai::default_host();

  std::optional<ai::Device> mic_device;
  if (input_device) {
    auto found = find_input_device(host, *input_device);
    if (!found) return err(found.error());
    // A named microphone that is absent is an error; there is no fallback to the default input.
    if (!found.value()) return err("Eingabegerät '" + *input_device + "' nicht gefunden.");
    mic_device = std::move(found.value());
  } else {
    mic_device = host.default_input_device();
    if (!mic_device) return err("Kein Eingabegerät gefunden.");
  }

  auto mic_config = mic_device->default_input_config();
  if (!mic_config) return err(mic_config.error());

  AudioRecorder rec;
  rec.mic_sample_rate_ = mic_config.value().sample_rate;
  rec.mic_channels_ = mic_config.value().channels;
  rec.mic_buffer_ = std::make_shared<SampleBuffer>(SampleBuffer::whole_frames_limit(rec.mic_channels_));
  auto mic_stream = mic_device->build_input_stream(
      mic_config.value(), [buffer = rec.mic_buffer_](std::span<const float> s) { buffer->append(s); },
      [](const std::string& e) { log::get(log::kRecorder)->error("Mikrofon-Fehler: {}", e); });
  if (!mic_stream) return err(mic_stream.error());
  rec.mic_stream_ = std::move(mic_stream.value());

  // A tap that fails only logs a warning, and the named device is tried next.
  if (process_tap::is_available()) {
    auto tap = process_tap::ProcessTapCapture::create();
    if (tap) {
      logger()->info("Process Tap aktiv (macOS 14.4+): {}Hz, kein BlackHole nötig.", tap.value()->sample_rate);
      rec.system_buffer_ = tap.value()->buffer;
      rec.system_sample_rate_ = tap.value()->sample_rate;
      // The tap's buffer is treated as one channel, whatever the microphone has.
      rec.system_channels_ = 1;
      rec.dual_ = true;
      rec.tap_capture_ = std::move(tap.value());
    } else {
      logger()->warn("Process Tap fehlgeschlagen ({}), versuche BlackHole.", tap.error());
    }
  }

  // On every path past here system_buffer_ is non-null (the tap's buffer or a fresh one), which
  // stop relies on when it dereferences it.
  if (!rec.tap_capture_) {
    rec.system_buffer_ = std::make_shared<SampleBuffer>();
    if (system_audio_device) {
      auto secondary = open_secondary_stream(host, *system_audio_device, rec.system_buffer_);
      if (secondary) {
        logger()->info("BlackHole-Stream aktiv: Mikrofon + {}", *system_audio_device);
        rec.system_stream_ = std::move(secondary.value().stream);
        rec.system_sample_rate_ = secondary.value().config.sample_rate;
        rec.system_channels_ = secondary.value().config.channels;
        rec.dual_ = true;
      } else {
        logger()->warn("BlackHole nicht verfügbar ({}), nur Mikrofon.", secondary.error());
      }
    }
    // With no system source, the system format copies the microphone's, and dual_ false makes stop
    // write the microphone alone.
    if (!rec.system_stream_) {
      rec.system_sample_rate_ = rec.mic_sample_rate_;
      rec.system_channels_ = rec.mic_channels_;
      rec.dual_ = false;
    }
  }

  auto temp_wav = TempWav::create();
  if (!temp_wav) return err(temp_wav.error());  // rec releases what it built
  rec.temp_wav_ = std::move(temp_wav.value());
  return rec;
}

// Explicit order: the streams, then the tap, are stopped before any buffer goes. Reverse
// declaration order would end the tap first.
AudioRecorder::~AudioRecorder() {
  mic_stream_.reset();
  system_stream_.reset();
  tap_capture_.reset();
}

Status AudioRecorder::start() {
  // Only a microphone failure fails start; the tap is not touched here.
  if (auto s = mic_stream_->play(); !s) return s;
  if (system_stream_) {
    if (auto s = system_stream_->play(); !s)
      logger()->warn("BlackHole-Stream konnte nicht gestartet werden: {}", s.error());
  }
  logger()->info("Aufnahme gestartet ({}Hz, {}ch, dual={})", mic_sample_rate_, mic_channels_, dual_);
  return {};
}

Status AudioRecorder::pause() {
  if (auto s = mic_stream_->pause(); !s) return s;
  // A failure to pause the system stream is ignored; the microphone result alone decides.
  if (system_stream_) (void)system_stream_->pause();
  if (tap_capture_) tap_capture_->stop();
  logger()->info("Aufnahme pausiert ({} Samples gepuffert)", mic_buffer_->size());
  return {};
}

Status AudioRecorder::resume() {
  if (auto s = mic_stream_->play(); !s) return s;
  if (system_stream_) (void)system_stream_->play();
  if (tap_capture_) tap_capture_->start();
  logger()->info("Aufnahme fortgesetzt");
  return {};
}

Result<std::filesystem::path> AudioRecorder::stop() && {
  // Moving into a local leaves *this empty on every return. On an early error, self's destructor
  // still removes the temporary file if it was not kept yet.
  AudioRecorder self = std::move(*this);

  (void)self.mic_stream_->pause();
  if (self.system_stream_) (void)self.system_stream_->pause();
  // Destroying the sources here is what ends all appends before the buffers are read below.
  self.mic_stream_.reset();
  self.system_stream_.reset();
  self.tap_capture_.reset();

  // Nothing appends any more: the samples are read straight from the buffers, block by block.
  const SampleBuffer& mic = *self.mic_buffer_;
  // The microphone length read once here is the one the mix and the RMS both use.
  const size_t mic_size = mic.size();
  const size_t mic_dropped = mic.dropped();
  const size_t system_dropped = self.system_buffer_->dropped();
  if (mic_dropped > 0 || system_dropped > 0)
    logger()->warn("Aufnahme-Längengrenze der WAV-Datei erreicht: {} Mikrofon- und {} System-Samples verworfen",
                   mic_dropped, system_dropped);

  // An empty system buffer turns mixing off even when dual_ is set, and the mix then gets a null
  // system buffer.
  const bool mixing = self.dual_ && self.system_buffer_->size() > 0;
  const std::filesystem::path wav_path = self.temp_wav_.path();
  // The writer takes the open descriptor. If it cannot be created, keep is never reached and the
  // file is removed.
  auto writer = WavWriter::create(self.temp_wav_.take_file(), self.mic_channels_, self.mic_sample_rate_);
  if (!writer) return err(writer.error());
  // From here on the file holds the recording, even when it is cut short: it stays.
  self.temp_wav_.keep();

  const MixInput input{mic,
                       mic_size,
                       self.mic_channels_,
                       self.mic_sample_rate_,
                       mixing ? self.system_buffer_.get() : nullptr,
                       self.system_channels_,
                       self.system_sample_rate_};
  // Its value is used as the sum of the squared samples written.
  auto squares = write_mixed_recording(input, writer.value());
  if (!squares) return err(squares.error());
  if (auto s = writer.value().finalize(); !s) return err(s.error());

  // The max avoids dividing by zero: an empty recording gives 0 over 1, so RMS 0. For example,
  // 48000 samples with squares 12 give sqrt(0.00025) ≈ 0.0158.
  const double rms = std::sqrt(squares.value() / static_cast<double>(std::max<size_t>(mic_size, 1)));
  logger()->info("WAV geschrieben ({} Samples @ {}Hz, RMS={:.4f}, dual={}): {}", mic_size, self.mic_sample_rate_, rms,
                 self.dual_, debug_path(wav_path));
  if (rms < 0.001)
    logger()->warn("RMS nahe Null – Stille erkannt. Mikrofonberechtigung prüfen (Datenschutz → Mikrofon).");
  // Letting go of a long recording's temporary file returns its pages to the system, which takes a
  // while for hours of audio; the caller need not wait for it.
  try {
    BufferReleases::get().release(std::move(self.mic_buffer_), std::move(self.system_buffer_));
  } catch (const std::system_error&) {
    // No thread to spare: released here instead.
  }
  // The file was kept, so it now belongs to the caller.
  return wav_path;
}

}  // namespace quillmar::recorder
