#pragma once
// The audio input layer: capture devices and 32-bit float input streams over a PulseAudio server.
// A device's name is the source's description (what a user reads); the stable source name opens it.
// Nothing here plays a stream until play() is called.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace quillmar::platform::audio_input {

class Connection;  // one client connection with its own I/O thread
class StreamImpl;

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// Samples of one block, interleaved, as delivered on the layer's I/O thread.
using DataCallback = std::function<void(std::span<const float> samples)>;
// A stream error (failure, loss of its device) with its text; the stream delivers nothing afterwards.
using ErrorCallback = std::function<void(const std::string& message)>;

// A running or paused capture. Destroying it ends its deliveries: after the destructor returns no
// callback of this stream runs any more.
class InputStream {
 public:
  explicit InputStream(std::unique_ptr<StreamImpl> impl);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  Status play();
  // Succeeds on a stream whose device is gone: it delivers nothing already.
  Status pause();

 private:
  std::unique_ptr<StreamImpl> impl_;
};

class Device {
 public:
  Device(std::shared_ptr<Connection> connection, std::string source_name, bool input);

  bool supports_input() const { return input_; }
  // The source's description, read from the server; fails when it cannot be read.
  Result<std::string> name() const;
  // The source's native rate and channel count.
  Result<StreamConfig> default_input_config() const;
  // A 32-bit float record stream at the given format with the layer's default buffer size.
  // It starts paused and never moves to another device.
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                          ErrorCallback on_error) const;

  const std::string& source_name() const { return source_name_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::string source_name_;
  bool input_ = false;
};

class Host {
 public:
  // Every device the server has: the default source, the other real inputs, the monitors of
  // playback sinks, then the playback sinks themselves (which offer no input); each group in the
  // server's order.
  Result<std::vector<Device>> devices() const;
  std::optional<Device> default_input_device() const;
  // The monitor source of the default playback sink (what every process plays, mixed).
  Result<Device> default_output_monitor() const;
};

// The host for the server named by the environment (PULSE_SERVER or the user's default). It connects
// on first use, never starts a server itself, reports an unreachable server from each call and
// reconnects at the next call after the server went away.
Host default_host();

// The layer's default block size for input streams.
inline constexpr uint32_t kDefaultBufferMillis = 20;

}  // namespace quillmar::platform::audio_input
