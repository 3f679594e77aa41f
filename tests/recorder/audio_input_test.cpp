// The audio input layer against the harness's PulseAudio server.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture_support.hpp"
#include "platform/audio_input/audio_input.hpp"
#include "recorder/recorder.hpp"

namespace quillmar::platform::audio_input {
namespace {

// First in this file: the layer keeps its connection once it has one.
TEST(AudioInputUnreachable, EveryCallReportsTheServer) {
  // A unix socket path that does not exist, so every connection attempt of the layer fails.
  test::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/quillmar/native");
  const Host host = default_host();
  auto devices = host.devices();
  ASSERT_FALSE(devices.ok());
  // rfind(prefix, 0) == 0 checks only that the error starts with this prefix; the rest is the
  // server's own reason.
  EXPECT_EQ(devices.error().rfind("Geräteliste nicht lesbar: Audio-Server nicht erreichbar: ", 0), 0u)
      << devices.error();
  EXPECT_FALSE(host.default_input_device().has_value());
  // With no device asked for and none found, create reports that no input device exists; when a
  // device is named, it passes the listing error on unchanged.
  EXPECT_EQ(recorder::AudioRecorder::create(std::nullopt, std::nullopt).error(), "Kein Eingabegerät gefunden.");
  EXPECT_EQ(recorder::AudioRecorder::create(std::string("Virtual Microphone"), std::nullopt).error(), devices.error());
}

class AudioInput : public ::testing::Test {
 protected:
  // Each test of this fixture fails at once if pactl info cannot reach the server.
  void SetUp() override { test::require_server(); }
};

// The descriptions of the input devices in the layer's order, and the number of playback sinks
// (which come after every input).
std::pair<std::vector<std::string>, size_t> listed_devices() {
  // Counts the outputs and fails the "inputs come first" check for any input seen after an output;
  // every non-input device must have no name.
  std::vector<std::string> inputs;
  size_t outputs = 0;
  auto devices = default_host().devices();
  EXPECT_TRUE(devices.ok()) << devices.error();
  // On a failed listing both lists come back empty, after the failure has been recorded.
  if (!devices.ok()) return {inputs, outputs};
  for (const auto& d : devices.value()) {
    if (!d.supports_input()) {
      ++outputs;
      EXPECT_FALSE(d.name().ok());
      continue;
    }
    EXPECT_EQ(outputs, 0u) << "inputs come first";
    auto n = d.name();
    EXPECT_TRUE(n.ok()) << n.error();
    // An unreadable name is kept as an empty string, so later rows stay in their positions for the
    // comparison.
    inputs.push_back(n.ok() ? n.value() : "");
  }
  return {inputs, outputs};
}

std::vector<std::string> server_source_order() {
  std::vector<std::string> order;
  const std::string listing = test::run_ok("pactl", {"list", "sources"});
  const std::string key = "Description: ";
  // Collects each "Description: " value up to its line end, in listing order; the search restarts
  // just past the key it found.
  for (size_t at = listing.find(key); at != std::string::npos; at = listing.find(key, at)) {
    at += key.size();
    order.push_back(listing.substr(at, listing.find('\n', at) - at));
  }
  return order;
}

// While nothing is chosen the device menu marks its first row and the recorder takes the default
// source: the list starts with that source, then the other real inputs, then the monitors, each
// in the server's order, wherever the server lists them.
TEST_F(AudioInput, ListsTheDefaultSourceFirstThenInputsThenMonitorsThenSinks) {
  // A remap of mic_feed.monitor adds a second real input described as Second; pactl prints the new
  // module's index on stdout.
  const std::string module = test::run_ok("pactl", {"load-module", "module-remap-source", "source_name=quillmar_second",
                                                    "master=mic_feed.monitor", "channels=1",
                                                    "source_properties=device.description=Second"});
  // The destructor also runs when an assertion returns early: it makes virtual_mic the default
  // again and unloads the module, with the trailing line break cut off the index.
  struct Restore {
    std::string module;
    ~Restore() {
      test::run_ok("pactl", {"set-default-source", "virtual_mic"});
      test::run_ok("pactl", {"unload-module", module.substr(0, module.find_first_of("\r\n"))});
    }
  } restore{module};
  // The server's order depends on what earlier tests of the run loaded and unloaded; whatever it
  // is, at most one of the defaults below is listed first by the server.
  const std::vector<std::string> order = server_source_order();
  // The chosen source first, then every other non-monitor in server order, then every other
  // monitor. With order [A, Monitor of X, B] and B chosen, this gives [B, A, Monitor of X].
  const auto expected_for = [&](const std::string& chosen) {
    const auto monitor = [](const std::string& d) { return d.rfind("Monitor of ", 0) == 0; };
    std::vector<std::string> out{chosen};
    for (const auto& d : order)
      if (d != chosen && !monitor(d)) out.push_back(d);
    for (const auto& d : order)
      if (d != chosen && monitor(d)) out.push_back(d);
    return out;
  };
  // Four sources must be listed so that the three cases below cover a real input, the added input
  // and a monitor as default.
  ASSERT_EQ(order.size(), 4u);
  struct Case {
    const char* default_source;
    std::vector<std::string> inputs;
  } cases[] = {
      {"virtual_mic", expected_for("Virtual Microphone")},
      {"quillmar_second", expected_for("Second")},
      {"blackhole.monitor", expected_for("Monitor of BlackHole 2ch")},
  };
  for (const auto& c : cases) {
    test::run_ok("pactl", {"set-default-source", c.default_source});
    const auto [inputs, outputs] = listed_devices();
    EXPECT_EQ(inputs, c.inputs) << "default " << c.default_source;
    // Two playback sinks are expected, after all inputs.
    EXPECT_EQ(outputs, 2u);
    auto mic = default_host().default_input_device();
    ASSERT_TRUE(mic.has_value());
    // The device the recorder takes by default must be the one shown in the first row.
    EXPECT_EQ(mic->name().value(), c.inputs.front()) << "the first row is the one that records";
  }
}

TEST_F(AudioInput, DefaultInputAndItsFormat) {
  auto mic = default_host().default_input_device();
  ASSERT_TRUE(mic.has_value());
  // This relies on the default source that the restore step above sets back to virtual_mic: mono
  // at 48000 Hz.
  EXPECT_EQ(mic->name().value(), "Virtual Microphone");
  auto config = mic->default_input_config();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config.value().channels, 1);
  EXPECT_EQ(config.value().sample_rate, 48000u);

  // The monitor of the default sink is a stereo source.
  auto monitor = default_host().default_output_monitor();
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  EXPECT_EQ(monitor.value().name().value(), "Monitor of BlackHole 2ch");
  EXPECT_EQ(monitor.value().default_input_config().value().channels, 2);
}

TEST_F(AudioInput, AVanishedDeviceHasNoNameAndNoStream) {
  // Loading a null sink also creates its monitor, which appears among the inputs as "Monitor of
  // Gone".
  const std::string module = test::run_ok("pactl", {"load-module", "module-null-sink", "sink_name=quillmar_gone",
                                                    "sink_properties=device.description=Gone"});
  std::optional<Device> gone;
  auto devices = default_host().devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  for (auto& d : devices.value())
    if (d.supports_input() && d.name().ok() && d.name().value() == "Monitor of Gone") gone = d;
  ASSERT_TRUE(gone.has_value());
  // The sink is removed while the Device object is still held, so every later query goes to an
  // entity the server no longer has.
  test::run_ok("pactl", {"unload-module", module.substr(0, module.find_first_of("\r\n"))});

  auto name = gone->name();
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error(), "Gerätename nicht lesbar: No such entity");
  EXPECT_FALSE(gone->default_input_config().ok());
  // Null callbacks are enough here, because the build must fail before any data could flow.
  auto stream = gone->build_input_stream({2, 48000}, nullptr, nullptr);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().rfind("Eingabestream konnte nicht erstellt werden: ", 0), 0u) << stream.error();
}

TEST_F(AudioInput, StreamDeliversFloatsOffTheCallersThreadUntilPaused) {
  auto mic = default_host().default_input_device();
  ASSERT_TRUE(mic.has_value());
  std::atomic<size_t> samples{0};
  std::atomic<bool> other_thread{true};
  const auto caller = std::this_thread::get_id();
  // The data callback adds each block's length and clears other_thread if it ever runs on the
  // test's own thread.
  auto stream = mic->build_input_stream(
      {1, 48000},
      [&](std::span<const float> s) {
        samples += s.size();
        if (std::this_thread::get_id() == caller) other_thread = false;
      },
      nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The stream starts paused, so 200 ms must pass without a single sample.
  EXPECT_EQ(samples.load(), 0u);  // built paused
  ASSERT_TRUE(stream.value()->play().ok());
  // 9600 samples are 0.2 s of mono audio at 48000 Hz.
  ASSERT_TRUE(test::wait_until(
      "9600 samples from the input", [&] { return samples.load() >= 9600; }, std::chrono::seconds(5)));
  ASSERT_TRUE(stream.value()->pause().ok());
  const size_t held = samples.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After pause, the count must stay where it was for 300 ms.
  EXPECT_EQ(samples.load(), held);
  EXPECT_TRUE(other_thread.load());

  // A stream with zero channels must be refused.
  EXPECT_FALSE(mic->build_input_stream({0, 48000}, nullptr, nullptr).ok());
}

}  // namespace
}  // namespace quillmar::platform::audio_input
