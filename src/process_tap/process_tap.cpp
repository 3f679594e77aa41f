#include "process_tap/process_tap.hpp"

#include <cstring>

#include "common/log.hpp"
#include "platform/process/process.hpp"

namespace quillmar::process_tap {

using namespace quillmar::platform::coreaudio;

namespace {

// Lossy UTF-8 decoding: every invalid sequence becomes U+FFFD.
std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= extra && i + k < s.size(); ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) break;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (k <= extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(U'\uFFFD');
      i += k > 1 ? k : 1;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool parse_u32(std::string_view piece, uint32_t& value) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

void destroy_tap(AudioObjectID tap_id) { AudioHardwareDestroyProcessTap(tap_id); }

std::shared_ptr<spdlog::logger> logger() { return log::get(log::kProcessTap); }

}  // namespace

std::vector<uint32_t> parse_version_parts(std::string_view text) {
  std::vector<uint32_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint32_t v = 0;
    if (parse_u32(piece, v)) parts.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool is_available() {
  auto run = platform::process::run("sw_vers", {"-productVersion"});
  if (!run.ok()) return false;
  std::u32string text = decode_utf8_lossy(run.output->stdout_text);
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  const auto parts = parse_version_parts(encode_utf8(std::u32string_view(text).substr(begin, end - begin)));
  if (parts.size() < 2) return false;
  return parts[0] > 14 || (parts[0] == 14 && parts[1] >= 4);
}

Result<CFStringRef> make_cfstr(std::string_view text) {
  if (const size_t zero = text.find('\0'); zero != std::string_view::npos)
    return err("Text enthält ein Nullbyte an Position " + std::to_string(zero));
  const std::string c_text(text);
  CFStringRef s = CFStringCreateWithCString(nullptr, c_text.c_str(), kCFStringEncodingUTF8);
  if (s == nullptr) return err("CFString für '" + c_text + "' fehlgeschlagen");
  return s;
}

Result<std::string> cfstring_to_string(CFStringRef string) {
  char buffer[512] = {};
  if (!CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8))
    return err("CFString-Konvertierung fehlgeschlagen");
  return encode_utf8(decode_utf8_lossy(std::string_view(buffer, std::strlen(buffer))));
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
    const size_t n = b.mDataByteSize / sizeof(float);
    if (n == 0) continue;
    const size_t at = chunk.size();
    chunk.resize(at + n);
    std::memcpy(chunk.data() + at, b.mData, n * sizeof(float));
  }
  if (chunk.empty()) return 0;
  ctx->buffer->try_append(chunk);
  return 0;
}

Result<std::unique_ptr<ProcessTapCapture>> ProcessTapCapture::create() {
  if (!is_available()) return err("Process Tap erfordert macOS 14.4+.");

  Class tap_class = objc_getClass("CATapDescription");
  if (tap_class == nullptr) return err("CATapDescription nicht gefunden — benötigt macOS 14.4+.");
  Class array_class = objc_getClass("NSArray");
  if (array_class == nullptr) return err("NSArray nicht gefunden.");

  id exclude = objc_msgSend(array_class, sel_registerName("array"));
  id allocated = objc_msgSend(tap_class, sel_registerName("alloc"));
  id description = objc_msgSend(allocated, sel_registerName("initMonoGlobalTapButExcludeProcesses:"), exclude);
  if (description == nullptr) return err("CATapDescription init fehlgeschlagen.");

  AudioObjectID tap_id = 0;
  OSStatus status = AudioHardwareCreateProcessTap(description, &tap_id);
  objc_msgSend(description, sel_registerName("release"));
  if (status != 0)
    return err("AudioHardwareCreateProcessTap OSStatus " + std::to_string(status) +
               " — benötigt NSAudioCaptureUsageDescription in Info.plist und Nutzer-Einwilligung.");
  logger()->info("[process_tap] Tap erstellt: ID={}", tap_id);

  AudioObjectPropertyAddress uid_address{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  CFStringRef uid_ref = nullptr;
  UInt32 size = sizeof(CFStringRef);
  status = AudioObjectGetPropertyData(tap_id, &uid_address, 0, nullptr, &size, &uid_ref);
  if (status != 0 || uid_ref == nullptr) {
    if (uid_ref != nullptr) CFRelease(uid_ref);
    destroy_tap(tap_id);
    return err("TapUID: OSStatus " + std::to_string(status));
  }
  auto tap_uid = cfstring_to_string(uid_ref);
  CFRelease(uid_ref);
  if (!tap_uid) {
    destroy_tap(tap_id);
    return err(tap_uid.error());
  }
  logger()->info("[process_tap] Tap-UID: {}", tap_uid.value());

  AudioObjectPropertyAddress format_address{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                            kAudioObjectPropertyElementMain};
  AudioStreamBasicDescription format{};
  size = sizeof format;
  status = AudioObjectGetPropertyData(tap_id, &format_address, 0, nullptr, &size, &format);
  uint32_t sample_rate = 48000;
  if (status == 0 && format.mSampleRate > 0.0) {
    // Truncation toward zero, saturating like a float-to-integer cast that cannot overflow.
    sample_rate = format.mSampleRate >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(format.mSampleRate);
  }

  std::string aggregate_uid = "quillmar-tap-fallback";
  if (CFUUIDRef uuid = CFUUIDCreate(nullptr)) {
    CFStringRef uuid_string = CFUUIDCreateString(nullptr, uuid);
    CFRelease(uuid);
    if (uuid_string != nullptr) {
      auto text = cfstring_to_string(uuid_string);
      aggregate_uid = text ? text.value() : "quillmar-tap";
      CFRelease(uuid_string);
    }
  }

  CFMutableDictionaryRef description_dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  if (description_dict == nullptr) {
    destroy_tap(tap_id);
    return err("CFDictionaryCreateMutable fehlgeschlagen");
  }
  // Every failure while filling it releases what was made and destroys the tap.
  auto fail = [&](const std::string& message, std::initializer_list<CFTypeRef> made) -> Error {
    for (CFTypeRef o : made)
      if (o != nullptr) CFRelease(o);
    CFRelease(description_dict);
    destroy_tap(tap_id);
    return err(message);
  };
  auto set_text = [&](CFMutableDictionaryRef dict, const char* key, const std::string& value) -> Status {
    auto k = make_cfstr(key);
    if (!k) return err(k.error());
    auto v = make_cfstr(value);
    if (!v) {
      CFRelease(k.value());
      return err(v.error());
    }
    CFDictionarySetValue(dict, k.value(), v.value());
    CFRelease(k.value());
    CFRelease(v.value());
    return {};
  };

  if (auto s = set_text(description_dict, kAudioAggregateDeviceUIDKey, aggregate_uid); !s) return fail(s.error(), {});
  if (auto s = set_text(description_dict, kAudioAggregateDeviceNameKey, "quillmar-audio-tap"); !s)
    return fail(s.error(), {});
  {
    auto k = make_cfstr(kAudioAggregateDeviceIsPrivateKey);
    if (!k) return fail(k.error(), {});
    CFDictionarySetValue(description_dict, k.value(), kCFBooleanTrue);
    CFRelease(k.value());
  }
  CFMutableArrayRef tap_list = CFArrayCreateMutable(nullptr, 1, &kCFTypeArrayCallBacks);
  if (tap_list == nullptr) return fail("CFArrayCreateMutable fehlgeschlagen", {});
  CFMutableDictionaryRef sub_tap =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  if (sub_tap == nullptr) return fail("CFDictionaryCreateMutable fehlgeschlagen", {tap_list});
  if (auto s = set_text(sub_tap, kAudioSubTapUIDKey, tap_uid.value()); !s) return fail(s.error(), {sub_tap, tap_list});
  CFArrayAppendValue(tap_list, sub_tap);
  CFRelease(sub_tap);
  {
    auto k = make_cfstr(kAudioAggregateDeviceTapListKey);
    if (!k) return fail(k.error(), {tap_list});
    CFDictionarySetValue(description_dict, k.value(), tap_list);
    CFRelease(k.value());
    CFRelease(tap_list);
  }

  AudioObjectID aggregate_id = 0;
  status = AudioHardwareCreateAggregateDevice(description_dict, &aggregate_id);
  CFRelease(description_dict);
  if (status != 0) {
    destroy_tap(tap_id);
    return err("AggregateDevice OSStatus " + std::to_string(status));
  }
  logger()->info("[process_tap] Aggregat-Gerät: ID={}", aggregate_id);

  auto buffer = std::make_shared<SampleBuffer>();
  auto ctx = std::make_unique<TapContext>(TapContext{buffer});

  AudioDeviceIOProcID io_proc_id = nullptr;
  status = AudioDeviceCreateIOProcID(aggregate_id, tap_io_proc, ctx.get(), &io_proc_id);
  if (status != 0) {
    AudioHardwareDestroyAggregateDevice(aggregate_id);
    destroy_tap(tap_id);
    return err("AudioDeviceCreateIOProcID OSStatus " + std::to_string(status));
  }

  status = AudioDeviceStart(aggregate_id, io_proc_id);
  if (status != 0) {
    AudioDeviceDestroyIOProcID(aggregate_id, io_proc_id);
    AudioHardwareDestroyAggregateDevice(aggregate_id);
    destroy_tap(tap_id);
    return err("AudioDeviceStart OSStatus " + std::to_string(status));
  }
  logger()->info("[process_tap] Gestartet: {}Hz (globaler System-Audio-Tap)", sample_rate);

  std::unique_ptr<ProcessTapCapture> capture(new ProcessTapCapture());
  capture->buffer = std::move(buffer);
  capture->ctx = std::move(ctx);
  capture->io_proc_id = io_proc_id;
  capture->sample_rate = sample_rate;
  capture->tap_id = tap_id;
  capture->aggregate_id = aggregate_id;
  return capture;
}

ProcessTapCapture::~ProcessTapCapture() {
  AudioDeviceStop(aggregate_id, io_proc_id);
  AudioDeviceDestroyIOProcID(aggregate_id, io_proc_id);
  AudioHardwareDestroyAggregateDevice(aggregate_id);
  AudioHardwareDestroyProcessTap(tap_id);
  // ctx and buffer go only after this, once no I/O call can reach them.
}

}  // namespace quillmar::process_tap
