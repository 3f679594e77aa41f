#pragma once
// What the synchronous device commands read: the input devices of the default audio host.
#include <optional>
#include <string>
#include <vector>

#include "shell/records.hpp"

namespace quillmar {

// Names of the default host's input devices in the host's order; empty when the list cannot be read.
std::vector<std::string> input_device_names();

// The first name (in the given order) that contains a known loopback driver name, case-sensitively.
std::optional<std::string> find_loopback_device(const std::vector<std::string>& names);

SystemAudioCheck check_system_audio_devices(const std::vector<std::string>& names);

// "process_tap" when a Core Audio process tap can be used, else "blackhole".
std::string system_audio_method_name();

}  // namespace quillmar
