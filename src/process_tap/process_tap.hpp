#pragma once
// System-audio capture through a process tap: a mono tap over all processes, wrapped in a private
// aggregate device whose I/O procedure appends to a shared sample buffer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/coreaudio/coreaudio.hpp"
#include "process_tap/sample_buffer.hpp"

namespace quillmar::process_tap {

namespace ca = quillmar::platform::coreaudio;

// Runs `sw_vers -productVersion` each time; true from macOS 14.4 on. A missing command means no.
bool is_available();

// The numeric parts of a dotted version text; pieces that are not unsigned 32-bit numbers are skipped.
std::vector<uint32_t> parse_version_parts(std::string_view text);

// A new CFString the caller releases.
Result<ca::CFStringRef> make_cfstr(std::string_view text);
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

  std::shared_ptr<SampleBuffer> buffer;  // mono at sample_rate
  std::unique_ptr<TapContext> ctx;       // the I/O procedure's client data
  ca::AudioDeviceIOProcID io_proc_id = nullptr;
  uint32_t sample_rate = 48000;
  ca::AudioObjectID tap_id = 0;
  ca::AudioObjectID aggregate_id = 0;

 private:
  ProcessTapCapture() = default;
};

}  // namespace quillmar::process_tap
