/*
 * Builds macOS system-audio capture. create checks the OS version and makes a mono tap over every
 * process through the Objective-C runtime. It reads the tap's UID and sample rate, wraps the tap
 * in a private aggregate device and registers tap_io_proc on it. Each I/O callback hands its input
 * to the shared SampleBuffer without blocking. The returned ProcessTapCapture owns the tap, the
 * device, the procedure and the callback context, and stop and start pause and resume the device
 * I/O.
 */
#include "process_tap/process_tap.hpp"

#include <cstring>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/version_text.hpp"
#include "platform/process/process.hpp"

namespace quillmar::process_tap {

using namespace quillmar::platform::coreaudio;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kProcessTap); }

}  // namespace

// Asks the system for its product version rather than probing for the API: parts 14 and 3 give
// false, 14 and 4 or 15 and 0 give true, and fewer than two parts count as unavailable.
bool is_available() {
  auto run = platform::process::run("sw_vers", {"-productVersion"});
  if (!run.ok()) return false;
  const auto parts = numeric_version_parts(utf8::trim(run.output->stdout_text));
  if (parts.size() < 2) return false;
  return parts[0] > 14 || (parts[0] == 14 && parts[1] >= 4);
}

Result<CF_ptr<CFStringRef>> make_cfstr(std::string_view text) {
  // CFStringCreateWithCString stops at the first NUL, so a view with an embedded zero would be cut
  // short silently; it is refused instead, naming the byte offset.
  if (const size_t zero = text.find('\0'); zero != std::string_view::npos)
    return err("Text enthält ein Nullbyte an Position " + std::to_string(zero));
  const std::string c_text(text);
  CF_ptr<CFStringRef> s(CFStringCreateWithCString(nullptr, c_text.c_str(), kCFStringEncodingUTF8));
  if (!s) return err("CFString für '" + c_text + "' fehlgeschlagen");
  return s;
}

Result<std::string> cfstring_to_string(CFStringRef string) {
  // CFStringGetCString fails rather than truncating when the UTF-8 text plus its terminator does
  // not fit, so such strings come back as an error.
  char buffer[512] = {};
  if (!CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8))
    return err("CFString-Konvertierung fehlgeschlagen");
  return utf8::sanitize(std::string_view(buffer, std::strlen(buffer)));
}

OSStatus tap_io_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void* client_data) {
  if (input == nullptr || client_data == nullptr) return 0;
  auto* ctx = static_cast<TapContext*>(client_data);
  std::vector<float> chunk;
  const AudioBuffer* buffers = input->mBuffers;  // mNumberBuffers entries follow in memory
  for (UInt32 i = 0; i < input->mNumberBuffers; ++i) {
    const AudioBuffer& b = buffers[i];
    if (b.mData == nullptr || b.mDataByteSize == 0) continue;
    // Only whole floats are copied: a byte count that is not a multiple of four loses its
    // remainder, so 10 bytes give 2 samples.
    const size_t n = b.mDataByteSize / sizeof(float);
    if (n == 0) continue;
    const size_t at = chunk.size();
    chunk.resize(at + n);
    std::memcpy(chunk.data() + at, b.mData, n * sizeof(float));
  }
  if (chunk.empty()) return 0;
  // try_append never waits on the mutex, so the real-time I/O thread cannot block behind a reader;
  // a dropped chunk is not reported, and the return is always 0.
  ctx->buffer->try_append(chunk);
  return 0;
}

Result<std::unique_ptr<ProcessTapCapture>> ProcessTapCapture::create() {
  if (!is_available()) return err("Process Tap erfordert macOS 14.4+.");

  Class tap_class = objc_getClass("CATapDescription");
  if (tap_class == nullptr) return err("CATapDescription nicht gefunden — benötigt macOS 14.4+.");
  Class array_class = objc_getClass("NSArray");
  if (array_class == nullptr) return err("NSArray nicht gefunden.");

  // An empty NSArray as the exclusion list makes the tap cover all processes; alloc plus init
  // yields an object this function owns.
  id exclude = objc_msgSend(array_class, sel_registerName("array"));
  id allocated = objc_msgSend(tap_class, sel_registerName("alloc"));
  id description = objc_msgSend(allocated, sel_registerName("initMonoGlobalTapButExcludeProcesses:"), exclude);
  if (description == nullptr) return err("CATapDescription init fehlgeschlagen.");

  AudioObjectID tap_id = 0;
  OSStatus status = AudioHardwareCreateProcessTap(description, &tap_id);
  // Released as soon as the tap call returns, on success and failure alike, balancing the alloc
  // above.
  objc_msgSend(description, sel_registerName("release"));
  if (status != 0)
    return err("AudioHardwareCreateProcessTap OSStatus " + std::to_string(status) +
               " — benötigt NSAudioCaptureUsageDescription in Info.plist und Nutzer-Einwilligung.");
  // From here on every early return takes down what was built, in reverse.
  ProcessTapHandle tap(tap_id);
  logger()->info("[process_tap] Tap erstellt: ID={}", tap.get());

  AudioObjectPropertyAddress uid_address{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  CFStringRef uid_ref = nullptr;
  UInt32 size = sizeof(CFStringRef);
  status = AudioObjectGetPropertyData(tap.get(), &uid_address, 0, nullptr, &size, &uid_ref);
  // Wrapped before the status check, so a UID returned alongside an error is still released.
  CF_ptr<CFStringRef> uid(uid_ref);
  if (status != 0 || !uid) return err("TapUID: OSStatus " + std::to_string(status));
  auto tap_uid = cfstring_to_string(uid.get());
  uid.reset();
  if (!tap_uid) return err(tap_uid.error());
  logger()->info("[process_tap] Tap-UID: {}", tap_uid.value());

  AudioObjectPropertyAddress format_address{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                            kAudioObjectPropertyElementMain};
  AudioStreamBasicDescription format{};
  size = sizeof format;
  status = AudioObjectGetPropertyData(tap.get(), &format_address, 0, nullptr, &size, &format);
  // 48000 is kept when the format cannot be read or reports no positive rate; otherwise the rate
  // is truncated, so 44100.0 becomes 44100 and 47999.9 becomes 47999.
  uint32_t sample_rate = 48000;
  if (status == 0 && format.mSampleRate > 0.0) {
    // Truncation toward zero, saturating like a float-to-integer cast that cannot overflow.
    sample_rate = format.mSampleRate >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(format.mSampleRate);
  }

  // Each aggregate device gets a fresh UUID as its UID; if CFUUIDCreate fails this name stays, and
  // if only the text conversion fails the other constant is used.
  std::string aggregate_uid = "quillmar-tap-fallback";
  if (CF_ptr<CFUUIDRef> uuid{CFUUIDCreate(nullptr)}) {
    CF_ptr<CFStringRef> uuid_string(CFUUIDCreateString(nullptr, uuid.get()));
    uuid.reset();
    if (uuid_string) {
      auto text = cfstring_to_string(uuid_string.get());
      aggregate_uid = text ? text.value() : "quillmar-tap";
    }
  }

  // The CFType callbacks make the dictionary retain its keys and values, so each CFString and the
  // tap list can be released right after insertion.
  CF_ptr<CFMutableDictionaryRef> description_dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!description_dict) return err("CFDictionaryCreateMutable fehlgeschlagen");
  auto set_value = [](CFMutableDictionaryRef dict, const char* key, CFTypeRef value) -> Status {
    auto k = make_cfstr(key);
    if (!k) return err(k.error());
    CFDictionarySetValue(dict, k.value().get(), value);
    return {};
  };
  auto set_text = [](CFMutableDictionaryRef dict, const char* key, const std::string& value) -> Status {
    auto k = make_cfstr(key);
    if (!k) return err(k.error());
    auto v = make_cfstr(value);
    if (!v) return err(v.error());
    CFDictionarySetValue(dict, k.value().get(), v.value().get());
    return {};
  };

  if (auto s = set_text(description_dict.get(), kAudioAggregateDeviceUIDKey, aggregate_uid); !s) return err(s.error());
  if (auto s = set_text(description_dict.get(), kAudioAggregateDeviceNameKey, "quillmar-audio-tap"); !s)
    return err(s.error());
  if (auto s = set_value(description_dict.get(), kAudioAggregateDeviceIsPrivateKey, kCFBooleanTrue); !s)
    return err(s.error());
  // The tap list holds one sub-tap dictionary naming the tap by its UID, which links the tap into
  // the aggregate device.
  CF_ptr<CFMutableArrayRef> tap_list(CFArrayCreateMutable(nullptr, 1, &kCFTypeArrayCallBacks));
  if (!tap_list) return err("CFArrayCreateMutable fehlgeschlagen");
  CF_ptr<CFMutableDictionaryRef> sub_tap(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!sub_tap) return err("CFDictionaryCreateMutable fehlgeschlagen");
  if (auto s = set_text(sub_tap.get(), kAudioSubTapUIDKey, tap_uid.value()); !s) return err(s.error());
  CFArrayAppendValue(tap_list.get(), sub_tap.get());
  sub_tap.reset();
  if (auto s = set_value(description_dict.get(), kAudioAggregateDeviceTapListKey, tap_list.get()); !s)
    return err(s.error());
  tap_list.reset();

  AudioObjectID aggregate_id = 0;
  status = AudioHardwareCreateAggregateDevice(description_dict.get(), &aggregate_id);
  description_dict.reset();
  if (status != 0) return err("AggregateDevice OSStatus " + std::to_string(status));
  AggregateDeviceHandle aggregate(aggregate_id);
  logger()->info("[process_tap] Aggregat-Gerät: ID={}", aggregate.get());

  // The buffer is shared by the capture's public member and the callback context; ctx lives on the
  // heap, so the raw pointer given to CoreAudio stays valid when the unique_ptr moves into the
  // capture.
  auto buffer = std::make_shared<SampleBuffer>();
  auto ctx = std::make_unique<TapContext>(TapContext{buffer});

  AudioDeviceIOProcID io_proc_id = nullptr;
  status = AudioDeviceCreateIOProcID(aggregate.get(), tap_io_proc, ctx.get(), &io_proc_id);
  if (status != 0) return err("AudioDeviceCreateIOProcID OSStatus " + std::to_string(status));
  // The handle is given the aggregate device's ID, since an I/O procedure ID is destroyed on the
  // device it was created for.
  IOProcHandle io_proc(io_proc_id, IOProcReleaser{aggregate.get()});

  status = AudioDeviceStart(aggregate.get(), io_proc.get());
  if (status != 0) return err("AudioDeviceStart OSStatus " + std::to_string(status));
  logger()->info("[process_tap] Gestartet: {}Hz (globaler System-Audio-Tap)", sample_rate);

  std::unique_ptr<ProcessTapCapture> capture(new ProcessTapCapture());
  capture->buffer = std::move(buffer);
  capture->sample_rate = sample_rate;
  capture->ctx_ = std::move(ctx);
  capture->tap_ = std::move(tap);
  capture->aggregate_ = std::move(aggregate);
  capture->io_proc_ = std::move(io_proc);
  return capture;
}

ca::OSStatus ProcessTapCapture::stop() { return AudioDeviceStop(aggregate_.get(), io_proc_.get()); }

ca::OSStatus ProcessTapCapture::start() { return AudioDeviceStart(aggregate_.get(), io_proc_.get()); }

ProcessTapCapture::~ProcessTapCapture() {
  // The I/O thread is done before its procedure goes; the handles then come down in reverse.
  stop();
}

}  // namespace quillmar::process_tap
