#pragma once
// Owning pointers for libpulse objects. They only drop the reference or free: disconnecting a
// context or stream, and the loop's lock that it needs, stay with the owner.
#include <pulse/pulseaudio.h>

#include <memory>

namespace quillmar::platform::audio_input {

struct PulseDeleter {
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
  void operator()(pa_context* context) const { pa_context_unref(context); }
  void operator()(pa_stream* stream) const { pa_stream_unref(stream); }
  void operator()(pa_operation* op) const { pa_operation_unref(op); }
};

template <typename T>
using PulsePtr = std::unique_ptr<T, PulseDeleter>;

}  // namespace quillmar::platform::audio_input
