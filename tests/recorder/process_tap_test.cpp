// The process tap on the harness's audio server: capture of what plays on the default sink, every
// failure of its set-up with the Core Audio objects undone in reverse order, and its teardown.
#include <gtest/gtest.h>

#include "capture_support.hpp"
#include "coreaudio_faults.hpp"
#include "process_tap/process_tap.hpp"
#include "support/sample_buffer.hpp"

namespace quillmar {
namespace {

namespace ca = platform::coreaudio;
namespace hook = test::coreaudio_faults;
using process_tap::ProcessTapCapture;

class ProcessTap : public ::testing::Test {
 protected:
  void SetUp() override {
    // require_server runs first. hook::reset then clears injected faults and the call journal, so
    // no test sees what an earlier one left behind.
    test::require_server();
    hook::reset();
  }
  void TearDown() override {
    // Whatever happened, nothing of Core Audio may stay behind.
    const auto c = hook::census();
    // The census counts the Core Audio taps, aggregate devices, IO procs and CF and Objective-C
    // objects still alive. Each must be zero after every test, whether it passed or failed, so a
    // leak in any set-up or teardown path shows here.
    EXPECT_EQ(c.taps, 0);
    EXPECT_EQ(c.aggregate_devices, 0);
    EXPECT_EQ(c.io_procs, 0);
    EXPECT_EQ(c.cf_objects, 0);
    EXPECT_EQ(c.objc_objects, 0);
    hook::reset();
  }
  test::SwVersStandIn sw_vers_{"14.4"};
};

TEST_F(ProcessTap, CapturesWhatPlaysOnTheDefaultSink) {
  test::TempDir dir;
  const auto speech = test::make_speech(dir.path(), "Guten Tag, dies ist ein Test der Systemaufnahme.");
  test::LogCapture log(log::kProcessTap);
  {
    // The inner scope ends the capture's life before the journal is checked below the block.
    auto tap = ProcessTapCapture::create();
    ASSERT_TRUE(tap.ok()) << tap.error();
    EXPECT_EQ(tap.value()->sample_rate, 48000u);
    EXPECT_TRUE(log.contains("[process_tap] Gestartet: 48000Hz (globaler System-Audio-Tap)"));
    EXPECT_TRUE(log.contains("[process_tap] Tap erstellt: ID="));
    EXPECT_TRUE(log.contains("[process_tap] Aggregat-Gerät: ID="));
    EXPECT_TRUE(log.contains("[process_tap] Tap-UID: "));

    auto& buffer = *tap.value()->buffer;
    // Waiting for the first samples shows that delivery has started before the speech is played,
    // so the capture holds the whole clip.
    ASSERT_TRUE(test::wait_until(
        "the first samples from the tap", [&] { return buffer.size() > 0; }, std::chrono::seconds(5)));
    // The 300 ms pause after playback gives the last blocks time to reach the buffer before it is
    // read out.
    test::play_all({{"blackhole", speech.file}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<float> got = test::samples_of(buffer);

    // best_lag finds the offset at which the speech lines up with the capture, and placed puts the
    // speech there in a vector of the capture's length. A g1 within 0.02 of 1 and an r2 above 0.99
    // mean the tap passes the sink's audio at unity gain with little else in it.
    const size_t lag = test::best_lag(got, speech.mono);
    const auto x = test::placed(speech.mono, lag, got.size());
    const auto fitted = test::fit(got, x);
    EXPECT_NEAR(fitted.g1, 1.0, 0.02);
    EXPECT_GT(fitted.r2, 0.99);
    // Clearing the journal here leaves only the calls made when tap goes out of scope. These must
    // be the set-up undone newest first: stop, IO proc, aggregate device, tap.
    hook::reset();
  }
  EXPECT_EQ(hook::journal(),
            (std::vector<std::string>{"AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                                      "AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"}));
}

TEST_F(ProcessTap, StopAndStartSuspendDelivery) {
  auto tap = ProcessTapCapture::create();
  ASSERT_TRUE(tap.ok()) << tap.error();
  auto& buffer = *tap.value()->buffer;
  ASSERT_TRUE(test::wait_until(
      "the first samples from the tap", [&] { return buffer.size() > 0; }, std::chrono::seconds(5)));
  // stop and start return 0 on success. While stopped, the buffer size must not change for 300 ms;
  // after start, it must grow past the held size within 5 s.
  ASSERT_EQ(tap.value()->stop(), 0);
  const size_t held = buffer.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(buffer.size(), held);
  ASSERT_EQ(tap.value()->start(), 0);
  EXPECT_TRUE(test::wait_until(
      "more samples from the tap", [&] { return buffer.size() > held; }, std::chrono::seconds(5)));
}

// Journal names of the Core Audio calls, used to spell out the expected journals below.
const std::string kCreate = "AudioHardwareCreateProcessTap";
const std::string kDestroyTap = "AudioHardwareDestroyProcessTap";
const std::string kCreateAgg = "AudioHardwareCreateAggregateDevice";
const std::string kDestroyAgg = "AudioHardwareDestroyAggregateDevice";
const std::string kCreateProc = "AudioDeviceCreateIOProcID";
const std::string kDestroyProc = "AudioDeviceDestroyIOProcID";
const std::string kStart = "AudioDeviceStart";

// One failure case: the faults to inject, the exact error text create must return, and the journal
// it must leave, with creations first and then their destructions in reverse order.
struct FailureRow {
  std::vector<hook::Fault> faults;
  std::string message;
  std::vector<std::string> journal;
};

TEST_F(ProcessTap, EveryFailureUndoesWhatWasBuiltInReverseOrder) {
  // Appended only to the message of a failing AudioHardwareCreateProcessTap.
  const std::string consent = " — benötigt NSAudioCaptureUsageDescription in Info.plist und Nutzer-Einwilligung.";
  // The first four rows fail before any Core Audio object exists, so their journals are empty.
  // From the tap's creation on, each failure must destroy exactly what was created, newest first.
  // For example, a failing AudioDeviceStart undoes the IO proc, then the aggregate device, then
  // the tap. A null result on the tap UID read reports OSStatus 0, because the call itself
  // returned no error.
  const std::vector<FailureRow> rows = {
      {{{.call = "objc_getClass", .argument = "CATapDescription", .null_result = true}},
       "CATapDescription nicht gefunden — benötigt macOS 14.4+.",
       {}},
      {{{.call = "objc_getClass", .argument = "NSArray", .null_result = true}}, "NSArray nicht gefunden.", {}},
      {{{.call = "initMonoGlobalTapButExcludeProcesses:", .null_result = true}},
       "CATapDescription init fehlgeschlagen.",
       {}},
      {{{.call = "alloc", .null_result = true}}, "CATapDescription init fehlgeschlagen.", {}},
      {{{.call = kCreate, .status = -50}}, "AudioHardwareCreateProcessTap OSStatus -50" + consent, {kCreate}},
      {{{.call = "AudioObjectGetPropertyData", .argument = "tuid", .status = ca::kAudioHardwareUnknownPropertyError}},
       "TapUID: OSStatus 2003332927",
       {kCreate, kDestroyTap}},
      {{{.call = "AudioObjectGetPropertyData", .argument = "tuid", .null_result = true}},
       "TapUID: OSStatus 0",
       {kCreate, kDestroyTap}},
      {{{.call = "CFStringGetCString", .null_result = true}},
       "CFString-Konvertierung fehlgeschlagen",
       {kCreate, kDestroyTap}},
      {{{.call = "CFDictionaryCreateMutable", .null_result = true}},
       "CFDictionaryCreateMutable fehlgeschlagen",
       {kCreate, kDestroyTap}},
      {{{.call = "CFDictionaryCreateMutable", .null_result = true, .skip = 1}},
       "CFDictionaryCreateMutable fehlgeschlagen",
       {kCreate, kDestroyTap}},
      {{{.call = "CFArrayCreateMutable", .null_result = true}},
       "CFArrayCreateMutable fehlgeschlagen",
       {kCreate, kDestroyTap}},
      {{{.call = "CFStringCreateWithCString", .argument = "quillmar-audio-tap", .null_result = true}},
       "CFString für 'quillmar-audio-tap' fehlgeschlagen",
       {kCreate, kDestroyTap}},
      {{{.call = "CFStringCreateWithCString", .argument = "private", .null_result = true}},
       "CFString für 'private' fehlgeschlagen",
       {kCreate, kDestroyTap}},
      {{{.call = "CFStringCreateWithCString", .argument = "uid", .null_result = true, .skip = 1}},
       "CFString für 'uid' fehlgeschlagen",  // the sub-tap's key
       {kCreate, kDestroyTap}},
      {{{.call = "CFStringCreateWithCString", .argument = "taps", .null_result = true}},
       "CFString für 'taps' fehlgeschlagen",
       {kCreate, kDestroyTap}},
      {{{.call = kCreateAgg, .status = ca::kAudioHardwareIllegalOperationError}},
       "AggregateDevice OSStatus 1852797029",
       {kCreate, kCreateAgg, kDestroyTap}},
      {{{.call = kCreateProc, .status = -1}},
       "AudioDeviceCreateIOProcID OSStatus -1",
       {kCreate, kCreateAgg, kCreateProc, kDestroyAgg, kDestroyTap}},
      {{{.call = kStart, .status = -10875}},
       "AudioDeviceStart OSStatus -10875",
       {kCreate, kCreateAgg, kCreateProc, kStart, kDestroyProc, kDestroyAgg, kDestroyTap}},
  };
  for (const auto& row : rows) {
    // Each row starts from an empty journal and fault list, so a fault from one row cannot fire in
    // the next.
    hook::reset();
    for (const auto& f : row.faults) hook::inject(f);
    auto tap = ProcessTapCapture::create();
    ASSERT_FALSE(tap.ok()) << row.message;
    EXPECT_EQ(tap.error(), row.message);
    EXPECT_EQ(hook::journal(), row.journal) << row.message;
    const auto c = hook::census();
    // Apart from the journal, failures must also free every CF and Objective-C object they
    // allocated, including those made before any Core Audio call.
    EXPECT_EQ(c.taps + c.aggregate_devices + c.io_procs, 0) << row.message;
    EXPECT_EQ(c.cf_objects, 0) << row.message;
    EXPECT_EQ(c.objc_objects, 0) << row.message;
  }
}

TEST_F(ProcessTap, WithoutSwVersThereIsNoTap) {
  // A version below 14.4 ends create before any Core Audio call, which is why the journal stays
  // empty.
  test::SwVersStandIn old("13.6.7");
  auto tap = ProcessTapCapture::create();
  ASSERT_FALSE(tap.ok());
  EXPECT_EQ(tap.error(), "Process Tap erfordert macOS 14.4+.");
  EXPECT_TRUE(hook::journal().empty());
}

TEST_F(ProcessTap, FormatAndUidFallbacks) {
  struct Row {
    hook::Fault fault;
    uint32_t rate;
  };
  // A zero or negative rate and a failing read of the tap's format all fall back to 48000 Hz. A
  // valid 44100 is kept as given. 48000.7 becomes 48000, not 48001, so the fraction is dropped
  // rather than rounded.
  const std::vector<Row> rows = {
      {{.call = "AudioObjectGetPropertyData", .argument = "tfmt", .sample_rate = 0.0}, 48000},
      {{.call = "AudioObjectGetPropertyData", .argument = "tfmt", .sample_rate = -44100.0}, 48000},
      {{.call = "AudioObjectGetPropertyData", .argument = "tfmt", .status = -1}, 48000},
      {{.call = "AudioObjectGetPropertyData", .argument = "tfmt", .sample_rate = 44100.0}, 44100},
      {{.call = "AudioObjectGetPropertyData", .argument = "tfmt", .sample_rate = 48000.7}, 48000},
  };
  for (const auto& row : rows) {
    hook::reset();
    hook::inject(row.fault);
    auto tap = ProcessTapCapture::create();
    ASSERT_TRUE(tap.ok()) << tap.error();
    EXPECT_EQ(tap.value()->sample_rate, row.rate);
  }

  // The aggregate UID shows in the text the dictionary is given: refusing exactly that text names it.
  hook::reset();
  // Without a UUID the UID text falls back to "quillmar-tap-fallback". Failing only that string
  // makes create fail with its name, which proves the fallback was taken.
  hook::inject({.call = "CFUUIDCreate", .null_result = true});
  hook::inject({.call = "CFStringCreateWithCString", .argument = "quillmar-tap-fallback", .null_result = true});
  auto no_uuid = ProcessTapCapture::create();
  ASSERT_FALSE(no_uuid.ok());
  EXPECT_EQ(no_uuid.error(), "CFString für 'quillmar-tap-fallback' fehlgeschlagen");

  hook::reset();
  // A UUID that cannot be made into a string takes the same fallback as a missing UUID.
  hook::inject({.call = "CFUUIDCreateString", .null_result = true});
  hook::inject({.call = "CFStringCreateWithCString", .argument = "quillmar-tap-fallback", .null_result = true});
  EXPECT_EQ(ProcessTapCapture::create().error(), "CFString für 'quillmar-tap-fallback' fehlgeschlagen");

  hook::reset();
  // If the UUID string cannot be read out as C text, "quillmar-tap" is used instead, a different
  // fallback from the two above.
  hook::inject({.call = "CFStringGetCString", .null_result = true, .skip = 1});  // the UUID text
  hook::inject({.call = "CFStringCreateWithCString", .argument = "quillmar-tap", .null_result = true});
  EXPECT_EQ(ProcessTapCapture::create().error(), "CFString für 'quillmar-tap' fehlgeschlagen");

  // Unhindered, the UUID text is used and the capture runs.
  hook::reset();
  // With no faults create succeeds. The capture is destroyed when the test body returns, before
  // TearDown's census runs.
  auto tap = ProcessTapCapture::create();
  ASSERT_TRUE(tap.ok()) << tap.error();
}

}  // namespace
}  // namespace quillmar
