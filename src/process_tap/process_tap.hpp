#pragma once
// System-audio capture through a process tap: a mono tap over all processes, wrapped in a private
// aggregate device whose I/O procedure appends to a shared sample buffer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "capture/sample_buffer.hpp"
#include "common/result.hpp"
#include "platform/coreaudio/coreaudio.hpp"

namespace quillmar::process_tap {

namespace ca = quillmar::platform::coreaudio;

// Runs `sw_vers -productVersion` each time; true from macOS 14.4 on. A missing command means no.
// The text is read by numeric_version_parts (common/version_text.hpp): "14.4" is no semantic version.
bool is_available();

// A new CFString, owned by the handle.
Result<ca::CF_ptr<ca::CFStringRef>> make_cfstr(std::string_view text);
// The string's text (at most 511 UTF-8 bytes); the string is not released.
Result<std::string> cfstring_to_string(ca::CFStringRef string);

struct TapContext {
  std::shared_ptr<SampleBuffer> buffer;
};

// The aggregate device's I/O procedure: gathers the input buffers and appends them without ever
// waiting; a chunk that meets a held lock is dropped.
ca::OSStatus tap_io_proc(ca::AudioObjectID device, const ca::AudioTimeStamp* now, const ca::AudioBufferList* input,
                         const ca::AudioTimeStamp* input_time, ca::AudioBufferList* output,
                         const ca::AudioTimeStamp* output_time, void* client_data);

// A running tap. Destroying it stops the device I/O and destroys the I/O procedure, the aggregate
// device and the tap, in that order.
class ProcessTapCapture {
 public:
  static Result<std::unique_ptr<ProcessTapCapture>> create();
  ~ProcessTapCapture();
  ProcessTapCapture(const ProcessTapCapture&) = delete;
  ProcessTapCapture& operator=(const ProcessTapCapture&) = delete;

  // Suspend and resume the device's I/O (a recording's pause and resume), with the device's status.
  ca::OSStatus stop();
  ca::OSStatus start();

  std::shared_ptr<SampleBuffer> buffer;  // mono at sample_rate
  uint32_t sample_rate = 48000;

 private:
  ProcessTapCapture() = default;

  // Members go in reverse: the I/O procedure, the aggregate device, the tap, and only then the
  // procedure's client data and the buffer, once no I/O call can reach them.
  std::unique_ptr<TapContext> ctx_;
  ca::ProcessTapHandle tap_;
  ca::AggregateDeviceHandle aggregate_;
  ca::IOProcHandle io_proc_;
};

}  // namespace quillmar::process_tap
