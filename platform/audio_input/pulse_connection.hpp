#pragma once
// One PulseAudio client connection driven by its own pa_threaded_mainloop thread.
// Every pa_* call on it happens with the loop's lock held (Locked), and callbacks run on its thread.
#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/audio_input/pulse_ptr.hpp"

namespace quillmar::platform::audio_input {

struct SourceInfo {
  std::string name;
  std::optional<std::string> description;
  uint32_t rate = 0;
  uint8_t channels = 0;
  bool monitor = false;  // the monitor of a playback sink, not a real input
};

class Connection {
 public:
  // Connects without autospawn; the error names the server's answer.
  static Result<std::shared_ptr<Connection>> connect();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Locked {
   public:
    explicit Locked(const Connection& c) : loop_(c.loop_.get()) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  bool good() const;  // still connected

  // Queries; all take the lock themselves.
  Result<std::vector<SourceInfo>> sources() const;
  Result<std::vector<std::string>> sink_names() const;
  Result<SourceInfo> source(const std::string& name) const;
  Result<std::string> default_source_name() const;
  Result<std::string> default_sink_monitor_name() const;

  // With the lock held: waits until the operation is done (or the connection failed), then unrefs it.
  void wait(pa_operation* op) const;
  // With the lock held: the context's last error as text.
  std::string last_error() const;

  pa_threaded_mainloop* loop() const { return loop_.get(); }
  pa_context* context() const { return context_.get(); }

 private:
  Connection() = default;
  // In this order: the context goes first, while its loop still exists.
  PulsePtr<pa_threaded_mainloop> loop_;
  PulsePtr<pa_context> context_;
};

}  // namespace quillmar::platform::audio_input
