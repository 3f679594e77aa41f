/*
 * Records audio through PulseAudio's threaded main loop. Host::devices and the default lookups
 * fetch a Connection that the host shares. Each Device keeps that connection together with a
 * source or sink name and an input flag, and only input devices can give a name, report a format
 * or build a stream. build_input_stream has a StreamImpl open a record stream that starts corked
 * and wait until the server reports it ready; InputStream::play and pause then uncork and cork it.
 * The server's callbacks run on the main-loop thread: on_read hands float samples to the data
 * callback, and on_state reports the stream's loss to the error callback once.
 */
#include "platform/audio_input/audio_input.hpp"

#include <cstring>
#include <mutex>

#include "platform/audio_input/pulse_connection.hpp"

namespace quillmar::platform::audio_input {

namespace {

// The host shares one connection among its devices; a connection that died is replaced at the next
// call, streams keep the one they were built on.
struct HostState {
  std::mutex mutex;
  std::shared_ptr<Connection> connection;
};

HostState& host_state() {
  static HostState state;
  return state;
}

// Reuses the shared connection while good() holds; otherwise it drops it and connects again. The
// mutex keeps two callers from both connecting.
Result<std::shared_ptr<Connection>> current_connection() {
  HostState& h = host_state();
  std::lock_guard lock(h.mutex);
  if (h.connection && h.connection->good()) return h.connection;
  h.connection.reset();
  auto c = Connection::connect();
  if (!c) return err(c.error());
  h.connection = c.value();
  return h.connection;
}

}  // namespace

class StreamImpl {
 public:
  StreamImpl(std::shared_ptr<Connection> c, DataCallback on_data, ErrorCallback on_error)
      : connection_(std::move(c)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // The callbacks are cleared under the connection's lock before disconnecting, so on_state and
  // on_read no longer receive this object. A stream already outside the good states is not
  // disconnected.
  ~StreamImpl() {
    if (stream_ == nullptr) return;
    Connection::Locked lock(*connection_);
    pa_stream_set_state_callback(stream(), nullptr, nullptr);
    pa_stream_set_read_callback(stream(), nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream()))) pa_stream_disconnect(stream());
    stream_.reset();  // under the lock
  }

  Status open(const std::string& source, const StreamConfig& config) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<uint8_t>(config.channels)};
    // The channel count is checked against zero and PA_CHANNELS_MAX as the caller gave it, because
    // the uint8_t cast above would wrap counts over 255.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      return err("ungültiges Format (" + std::to_string(config.channels) + " Kanäle, " +
                 std::to_string(config.sample_rate) + " Hz)");
    Connection::Locked lock(*connection_);
    pa_channel_map map;
    if (pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr)
      return err("keine Kanalbelegung für " + std::to_string(config.channels) + " Kanäle");
    stream_.reset(pa_stream_new(connection_->context(), "Quillmar Aufnahme", &spec, &map));
    if (stream_ == nullptr) return err(connection_->last_error());
    pa_stream_set_state_callback(stream(), &StreamImpl::on_state, this);
    pa_stream_set_read_callback(stream(), &StreamImpl::on_read, this);

    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
    // Record fragments are sized to kDefaultBufferMillis of audio at this rate and channel count,
    // so at 48000 Hz stereo float, 10 ms would be 3840 bytes; with PA_STREAM_ADJUST_LATENCY the
    // server fits its buffering to that.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kDefaultBufferMillis * PA_USEC_PER_MSEC, &spec));
    // START_CORKED keeps data from flowing until play(). DONT_MOVE keeps the server from moving
    // the stream to another source, so a vanished device ends the stream and on_state reports it.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream(), source.c_str(), &attr, flags) < 0) return err(connection_->last_error());
    // on_state signals the main loop on every state change, which wakes this wait;
    // pa_threaded_mainloop_wait releases the held lock while it sleeps.
    for (;;) {
      pa_stream_state_t s = pa_stream_get_state(stream());
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) return err(connection_->last_error());
      pa_threaded_mainloop_wait(connection_->loop());
    }
    // Set only after READY, so a failure during opening comes back from open() as an error rather
    // than through on_error_.
    ready_ = true;
    return {};
  }

  Status cork(bool paused) {
    Connection::Locked lock(*connection_);
    // A stream that never opened or was lost can still be paused without error; resuming it
    // reports the stored loss text.
    if (!ready_ || lost_ || pa_stream_get_state(stream()) != PA_STREAM_READY) {
      if (paused) return {};
      return err(lost_text_.empty() ? "Gerät nicht mehr verfügbar" : lost_text_);
    }
    // Done lives on this stack frame; the completion callback records success and signals the
    // loop.
    struct Done {
      pa_threaded_mainloop* loop;
      int success = 0;
    } done{connection_->loop()};
    pa_operation* op = pa_stream_cork(
        stream(), paused ? 1 : 0,
        [](pa_stream*, int success, void* userdata) {
          auto* d = static_cast<Done*>(userdata);
          d->success = success;
          pa_threaded_mainloop_signal(d->loop, 0);
        },
        &done);
    if (op == nullptr) return err(connection_->last_error());
    connection_->wait(op);
    if (!done.success) return err(connection_->last_error());
    return {};
  }

 private:
  pa_stream* stream() const { return stream_.get(); }

  // Signals first, unconditionally, to wake open()'s wait loop. The loss report follows only for a
  // stream that reached READY, has left the good states and was not reported before.
  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<StreamImpl*>(userdata);
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (!self->ready_ || PA_STREAM_IS_GOOD(state) || self->lost_) return;
    // The server killed the stream (its device went away) or the connection died.
    self->lost_ = true;
    // An error code of 0 or PA_ERR_KILLED is read as the device going away; any other code is
    // reported as a stream failure with its text.
    const int e = pa_context_errno(pa_stream_get_context(s));
    const std::string reason = pa_strerror(e != 0 ? e : PA_ERR_KILLED);
    self->lost_text_ = e == PA_ERR_KILLED || e == 0 ? "Gerät nicht mehr verfügbar: " + reason
                                                    : "Eingabestream fehlgeschlagen: " + reason;
    if (self->on_error_) self->on_error_(self->lost_text_);
  }

  // Drains every readable block in one call, and each peek, whether data or a hole, is followed by
  // pa_stream_drop. An error or an empty read ends the loop.
  static void on_read(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<StreamImpl*>(userdata);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      self->deliver(data, bytes);
      pa_stream_drop(s);
    }
  }

  // Blocks come in any size; a hole (no data) is delivered as silence of its length.
  void deliver(const void* data, size_t bytes) {
    // Bytes left from the previous block (carry_, fewer than sizeof(float)) are joined with the
    // new ones, and only whole floats go out. With 2 carried bytes and a 10-byte block, total 12
    // gives 3 floats and no carry; with nothing carried and 10 bytes, 2 floats go out and 2 bytes
    // are kept.
    const size_t total = carry_bytes_ + bytes;
    const size_t whole = total / sizeof(float);
    staging_.resize(whole);
    auto* out = reinterpret_cast<unsigned char*>(staging_.data());
    std::memcpy(out, carry_, carry_bytes_);
    if (data != nullptr) {
      const size_t take = whole * sizeof(float) - carry_bytes_;
      std::memcpy(out + carry_bytes_, data, take);
      carry_bytes_ = bytes - take;
      std::memcpy(carry_, static_cast<const unsigned char*>(data) + take, carry_bytes_);
    } else {
      // A hole is written as zeros, and the part of its length that does not make a whole float is
      // carried as zero bytes.
      std::memset(out + carry_bytes_, 0, whole * sizeof(float) - carry_bytes_);
      carry_bytes_ = total - whole * sizeof(float);
      std::memset(carry_, 0, sizeof carry_);
    }
    // The span points into staging_, which the next block overwrites.
    if (whole > 0 && on_data_) on_data_(std::span<const float>(staging_.data(), whole));
  }

  std::shared_ptr<Connection> connection_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  PulsePtr<pa_stream> stream_;
  bool ready_ = false;
  bool lost_ = false;
  std::string lost_text_;
  std::vector<float> staging_;
  unsigned char carry_[sizeof(float)] = {};
  size_t carry_bytes_ = 0;
};

InputStream::InputStream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
InputStream::~InputStream() = default;

// Uncorks the stream; cork() decides what happens for a stream that was lost.
Status InputStream::play() {
  auto s = impl_->cork(false);
  if (!s) return err("Eingabestream konnte nicht gestartet werden: " + s.error());
  return {};
}

Status InputStream::pause() {
  auto s = impl_->cork(true);
  if (!s) return err("Eingabestream konnte nicht angehalten werden: " + s.error());
  return {};
}

// input is false for playback sinks, which Host::devices lists last.
Device::Device(std::shared_ptr<Connection> connection, std::string source_name, bool input)
    : connection_(std::move(connection)), source_name_(std::move(source_name)), input_(input) {}

Result<std::string> Device::name() const {
  if (!input_) {
    // A playback sink: its own description is not needed by anyone, so it reads as unnamed.
    return err("Gerätename nicht lesbar: kein Eingabegerät");
  }
  auto info = connection_->source(source_name_);
  if (!info) return err("Gerätename nicht lesbar: " + info.error());
  if (!info.value().description || info.value().description->empty())
    return err("Gerätename nicht lesbar: keine Beschreibung");
  return *info.value().description;
}

Result<StreamConfig> Device::default_input_config() const {
  if (!input_) return err("Eingabeformat nicht lesbar: kein Eingabegerät");
  auto info = connection_->source(source_name_);
  if (!info) return err("Eingabeformat nicht lesbar: " + info.error());
  return StreamConfig{info.value().channels, info.value().rate};
}

Result<std::unique_ptr<InputStream>> Device::build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                                ErrorCallback on_error) const {
  if (!input_) return err("Eingabestream konnte nicht erstellt werden: kein Eingabegerät");
  auto impl = std::make_unique<StreamImpl>(connection_, std::move(on_data), std::move(on_error));
  auto s = impl->open(source_name_, config);
  if (!s) return err("Eingabestream konnte nicht erstellt werden: " + s.error());
  return std::make_unique<InputStream>(std::move(impl));
}

// Every Device shares the connection used for the listing. A failure reading sources or sinks
// fails the whole list, while a failed default-source lookup does not.
Result<std::vector<Device>> Host::devices() const {
  auto c = current_connection();
  if (!c) return err("Geräteliste nicht lesbar: " + c.error());
  auto sources = c.value()->sources();
  if (!sources) return err("Geräteliste nicht lesbar: " + sources.error());
  auto sinks = c.value()->sink_names();
  if (!sinks) return err("Geräteliste nicht lesbar: " + sinks.error());
  // The server lists monitors among (often before) the microphones; a menu that marks its first
  // row while nothing is chosen must mark the source that records then: the default one.
  auto default_source = c.value()->default_source_name();
  const std::string first = default_source ? default_source.value() : std::string();
  std::vector<Device> out;
  // The three passes put the default source first, then the other non-monitor sources, then the
  // monitors, with each source listed once; sinks follow as non-input devices.
  for (const auto& s : sources.value())
    if (s.name == first) out.emplace_back(c.value(), s.name, true);
  for (const auto& s : sources.value())
    if (s.name != first && !s.monitor) out.emplace_back(c.value(), s.name, true);
  for (const auto& s : sources.value())
    if (s.name != first && s.monitor) out.emplace_back(c.value(), s.name, true);
  for (const auto& s : sinks.value()) out.emplace_back(c.value(), s, false);
  return out;
}

// Any failure, including a default name that the server no longer lists as a source, gives nullopt
// instead of an error.
std::optional<Device> Host::default_input_device() const {
  auto c = current_connection();
  if (!c) return std::nullopt;
  auto name = c.value()->default_source_name();
  if (!name || name.value().empty()) return std::nullopt;
  if (!c.value()->source(name.value())) return std::nullopt;
  return Device(c.value(), name.value(), true);
}

// The default sink's monitor is a source, so it is built as an input device that records what is
// being played.
Result<Device> Host::default_output_monitor() const {
  auto c = current_connection();
  if (!c) return err(c.error());
  auto name = c.value()->default_sink_monitor_name();
  if (!name) return err("Standard-Ausgabe nicht lesbar: " + name.error());
  return Device(c.value(), name.value(), true);
}

Host default_host() { return Host(); }

}  // namespace quillmar::platform::audio_input
