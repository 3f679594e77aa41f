#!/usr/bin/env python3
"""scripts/harness/check_includes.py over copies of our sources with planted includes: each upward
include fails the check whatever its spelling, the includes the layers allow pass, and so does the
tree as it is.
  check_includes_test.py [SOURCE_ROOT]"""
import contextlib
import io
import pathlib
import runpy
import shutil
import sys
import tempfile
import unittest

ROOT = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
CHECK = "scripts/harness/check_includes.py"
COPIED = ("CMakeLists.txt", "cmake", "foundation", "platform", "src", "tools", "tests/support", CHECK)

# (what, {file: lines planted after its first line, or the whole of a new file}, the line the check
# must name, or None when the include is allowed)
CASES = [
    ("relative, up a layer", {"src/config/grants.cpp": ['#include "../shell/url_checks.hpp"']}, 2),
    ("angle, through a module's include folder", {"src/wav/downmix.cpp": ["#include <recorder/recorder.hpp>"]}, 2),
    ("quoted, in a C header", {"src/vad/fvad.h": ['#include "whisper/whisper_runner.hpp"']}, 2),
    ("relative, in a C header", {"src/vad/fvad.h": ['#include "../recorder/recorder.hpp"']}, 2),
    ("through a module folder and back out of it",
     {"src/wav/downmix.cpp": ["#include <config/../shell/url_checks.hpp>"]}, 2),
    ("in a C file", {"src/vad/planted.c": ["// planted", '#include "../shell/url_checks.hpp"']}, 2),
    ("in a file only an include reaches",
     {"src/wav/downmix.cpp": ['#include "planted.inc"'], "src/wav/planted.inc": ["// planted", "#include <shell/url_checks.hpp>"]},
     ("src/wav/planted.inc", 2)),
    ("into the tests' code", {"src/recorder/recorder.cpp": ['#include "../../tests/support/sample_buffer.hpp"']}, 2),
    ("a generated header above a build tool", {"tools/embed_assets/embed_assets.cpp": ['#include "common/version.hpp"']},
     2),
    ("a wrapped library, quoted", {"src/wav/downmix.cpp": ['#include "pulse/pulseaudio.h"']}, 2),
    ("a wrapped library through its versioned folder", {"src/config/grants.cpp": ["#include <gtk-3.0/gtk/gtk.h>"]}, 2),
    ("a wrapped library through its multiarch folder",
     {"src/config/grants.cpp": ["#include <x86_64-linux-gnu/curl/curl.h>"]}, 2),
    ("a wrapped library by its full path", {"src/wav/downmix.cpp": ["#include </usr/include/pulse/pulseaudio.h>"]}, 2),
    ("a computed include", {"src/config/grants.cpp": ["#define PLANTED <shell/url_checks.hpp>", "#include PLANTED"]},
     3),
    ("relative, down a layer", {"src/vad/vad.cpp": ['#include "../wav/downmix.hpp"']}, None),
    ("angle, a module below", {"src/shell/url_checks.hpp": ["#include <config/grants.hpp>"]}, None),
    ("the generated version in the foundation's users", {"src/wav/downmix.cpp": ['#include "common/version.hpp"']},
     None),
    ("a wrapped library in the platform", {"platform/webview/app.hpp": ['#include "gtk/gtk.h"']}, None),
]


class IncludeGraph(unittest.TestCase):
    def copy(self):
        scratch = tempfile.TemporaryDirectory(prefix="check-includes-test-")
        self.addCleanup(scratch.cleanup)
        tree = pathlib.Path(scratch.name)
        for name in COPIED:
            source, target = ROOT / name, tree / name
            target.parent.mkdir(parents=True, exist_ok=True)
            if source.is_dir():
                shutil.copytree(source, target)
            else:
                shutil.copy2(source, target)
        return tree

    def check(self, tree):
        # The copy's script, run in this process (a fresh interpreter per case costs seconds on a loaded
        # machine); it finds the tree from its own path.
        output = io.StringIO()
        saved = sys.argv
        sys.argv = [str(tree / CHECK)]
        try:
            with contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
                runpy.run_path(str(tree / CHECK), run_name="__main__")
            code = 0
        except SystemExit as e:
            code = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
            if isinstance(e.code, str):
                output.write(e.code)
        finally:
            sys.argv = saved
        return code, output.getvalue()

    def test_the_tree_as_it_is_passes(self):
        code, output = self.check(self.copy())
        self.assertEqual((code, output), (0, ""))

    def test_planted_includes(self):
        for what, plants, flagged in CASES:
            with self.subTest(what):
                tree = self.copy()
                for name, lines in plants.items():
                    path = tree / name
                    if path.exists():
                        text = path.read_text().split("\n")
                        path.write_text("\n".join(text[:1] + lines + text[1:]))
                    else:
                        path.write_text("\n".join(lines) + "\n")
                code, output = self.check(tree)
                if flagged is None:
                    self.assertEqual((code, output), (0, ""))
                    continue
                name, line = flagged if isinstance(flagged, tuple) else (next(iter(plants)), flagged)
                self.assertEqual(code, 1, output)
                self.assertIn(f"{name}:{line}:", output)


if __name__ == "__main__":
    unittest.main()
