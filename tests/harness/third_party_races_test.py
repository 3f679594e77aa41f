#!/usr/bin/env python3
"""scripts/harness/sanitizers/third_party_races.py over ThreadSanitizer reports written out here:
a race with a function of ours on an access stays, whatever spaces its name holds; a race made wholly
by the libraries is dropped.
  third_party_races_test.py [SOURCE_ROOT]"""
import contextlib
import io
import pathlib
import runpy
import sys
import tempfile
import unittest

ROOT = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
SORT = ROOT / "scripts/harness/sanitizers/third_party_races.py"
OURS = "/src/quillmar"  # the source root the reports below were built in

# The frames of each access, as ThreadSanitizer prints them (llvm-symbolizer's full names, or the
# short names of the debug information).
HOST_DEVICES = [
    f"quillmar::platform::audio_input::Host::devices() const {OURS}/platform/audio_input/host.cpp:88:14 (test_audio+0x4c1d2)",
    f"quillmar::(anonymous namespace)::list_inputs(quillmar::platform::audio_input::Host&) {OURS}/src/shell/audio_commands.cpp:41:5 (test_audio+0x3a9f0)",
]
POLLER = [
    f"void quillmar::(anonymous namespace)::Poller<std::chrono::duration<long, std::ratio<1l, 1000l> > >::tick(int, bool) {OURS}/src/recorder/poller.hpp:30:7 (test_audio+0x51e0c)",
    "std::thread::_M_start_thread(std::unique_ptr<std::thread::_State, std::default_delete<std::thread::_State> >, void (*)()) <null> (libstdc++.so.6+0xd4578)",
]
SHORT_TEMPLATE = [f"plant_race_step<int, long int> {OURS}/tests/sanitizers/planted_faults.cpp:65 (planted_faults+0x2a61)"]
INLINED_STD = [
    "std::vector<int, std::allocator<int> >::push_back(int const&) /usr/include/c++/12/bits/stl_vector.h:1281:4 (test_audio+0x1f00)",
    f"quillmar::Recorder::stop() {OURS}/src/recorder/recorder.cpp:120:3 (test_audio+0x2000)",
]
GLIB_FREE = [
    "free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:725 (libtsan.so.2+0x4f6a8)",
    "g_free <null> (libglib-2.0.so.0+0x5c9b3)",
    f"quillmar::webview::(anonymous namespace)::on_load(_WebKitWebView*, WebKitLoadEvent, void*) {OURS}/platform/webview/app.cpp:200:3 (test_web+0x9000)",
]
GLIB_MEMCPY = [
    "memcpy ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:827 (libtsan.so.2+0x6210e)",
    "<null> <null> (libjavascriptcoregtk-4.1.so.0+0x1a2b3c)",
    "<null> <null> (<unknown module>)",
]
WHISPER = [
    f"ggml_compute_forward_mul_mat(ggml_compute_params const*, ggml_tensor*) {OURS}/third_party/whisper.cpp/ggml/src/ggml-cpu/ggml-cpu.c:1200:9 (test_whisper+0x77000)",
]

# (what, first access, second access, kept)
CASES = [
    ("two functions of ours whose names hold spaces", HOST_DEVICES, POLLER, True),
    ("a template of ours under its short name", SHORT_TEMPLATE, SHORT_TEMPLATE, True),
    ("ours against the libraries", INLINED_STD, GLIB_FREE, True),
    ("the libraries against each other, ours only below", GLIB_FREE, GLIB_MEMCPY, False),
    ("whisper.cpp against itself", WHISPER, WHISPER, False),
]


def report(first, second):
    lines = ["==================", "WARNING: ThreadSanitizer: data race (pid=4242)",
             "  Write of size 8 at 0x7b0400001234 by thread T3:"]
    lines += [f"    #{i} {frame}" for i, frame in enumerate(first)]
    lines += ["", "  Previous read of size 8 at 0x7b0400001234 by main thread:"]
    lines += [f"    #{i} {frame}" for i, frame in enumerate(second)]
    lines += ["", "  Location is heap block of size 64 at 0x7b0400001200 allocated by thread T3:",
              "    #0 operator new(unsigned long) <null> (libtsan.so.2+0x8a7f3)", "",
              "SUMMARY: ThreadSanitizer: data race", "=================="]
    return "\n".join(lines) + "\n"


class ThirdPartyRaces(unittest.TestCase):
    def sort(self, text):
        with tempfile.TemporaryDirectory(prefix="third-party-races-test-") as scratch:
            path = pathlib.Path(scratch) / "report.test_audio.4242"
            path.write_text(text)
            output = io.StringIO()
            saved = sys.argv
            sys.argv = [str(SORT), OURS, str(path)]
            try:
                with contextlib.redirect_stdout(output):
                    runpy.run_path(str(SORT), run_name="__main__")
                code = 0
            except SystemExit as e:
                code = e.code
            finally:
                sys.argv = saved
        return code, output.getvalue()

    def test_races(self):
        for what, first, second, kept in CASES:
            with self.subTest(what):
                code, output = self.sort(report(first, second))
                if kept:
                    self.assertEqual(code, 1, output)
                    self.assertIn("data race (pid=4242)", output)
                else:
                    self.assertEqual((code, output), (0, ""))


if __name__ == "__main__":
    unittest.main()
