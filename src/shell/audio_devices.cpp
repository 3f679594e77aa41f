/*
 * Lists the default host's input device names and searches them for a loopback driver by plain
 * substring match. The system-audio check wraps that search, and the method name reports whether a
 * process tap is usable.
 */
#include "shell/audio_devices.hpp"

#include <array>
#include <string_view>

#include "platform/audio_input/audio_input.hpp"
#include "process_tap/process_tap.hpp"

namespace quillmar {
namespace {

constexpr std::array<std::string_view, 5> kLoopbackDriverNames = {"BlackHole", "Loopback", "Soundflower",
                                                                  "Virtual Audio Cable", "VB-Audio"};

}  // namespace

std::vector<std::string> input_device_names() {
  std::vector<std::string> names;
  auto host = platform::audio_input::default_host();
  auto devices = host.devices();
  // A failed listing gives an empty list, not an error, and devices whose name cannot be read are
  // skipped.
  if (!devices) return names;
  for (const auto& device : devices.value()) {
    if (!device.supports_input()) continue;
    auto name = device.name();
    if (name) names.push_back(std::move(name).value());
  }
  return names;
}

std::optional<std::string> find_loopback_device(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    for (auto driver : kLoopbackDriverNames) {
      // The outer loop decides: the first matching device name wins, whichever driver it matched.
      if (name.find(driver) != std::string::npos) return name;
    }
  }
  return std::nullopt;
}

SystemAudioCheck check_system_audio_devices(const std::vector<std::string>& names) {
  SystemAudioCheck check;
  check.device = find_loopback_device(names);
  check.available = check.device.has_value();
  return check;
}

std::string system_audio_method_name() { return process_tap::is_available() ? "process_tap" : "blackhole"; }

}  // namespace quillmar
