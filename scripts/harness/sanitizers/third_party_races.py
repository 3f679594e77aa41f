#!/usr/bin/env python3
"""Sorts ThreadSanitizer reports: drops races made wholly by third-party code, prints the rest.

  third_party_races.py SOURCE_ROOT REPORT_FILE...

A race is third-party-only when every racing access was made by third-party code: its first frame
below the sanitizer's own is not a function of ours. GLib, GTK, WebKit and JavaScriptCore are not instrumented, so ThreadSanitizer sees
them only through the calls it intercepts (free, memcpy, a mutex), with the library's function as the
one caller above and our functions only as the GTK thread's callers below; their synchronisation
(futexes, atomics) it does not see at all. A suppression file cannot say this: its lines match any
frame of either access, so a line for GLib would also hide a race between our write and GLib's read.
Exits 1 when a report remains, after printing each remaining one."""
import os
import re
import sys

ACCESS = re.compile(r"^  (?:Previous )?(?:[Aa]tomic )?(?:[Rr]ead|[Ww]rite) of size \d+ at ")
# "    #3 quillmar::Host::devices() const /src/x.cpp:12:3 (test_x+0x1d2)": a function's name may hold
# spaces (const, "(anonymous namespace)", template arguments), a location and a module do not (but
# "(<unknown module>)"), so a frame is read from the right.
FRAME = re.compile(r"^    #\d+ (.+?) (\S+)(?: \(([^()]+)\))?$")


def ours(frame, root):
    """A function of ours: in our sources, or inlined into our executables from a system header
    (std::mutex::lock); ggml and whisper.cpp are linked in too but have their sources in third_party/."""
    _function, location, module = frame
    path = location.rsplit(":", 2)[0] if location != "<null>" else ""
    third_party = os.path.join(root, "third_party")
    if inside(path, third_party) or inside(path, os.path.realpath(third_party)):
        return False
    if inside(path, root):
        return True
    return module is not None and not module.startswith("<") and ".so" not in module.split("+")[0]


def inside(path, folder):
    return path.startswith(folder.rstrip(os.sep) + os.sep)


def sanitizer_frame(frame):
    _function, location, module = frame
    return "libsanitizer" in location or (module or "").startswith("libtsan")


def sections(report):
    """The stacks of the racing accesses, each a list of (function, location, module)."""
    stacks, current = [], None
    for line in report.splitlines():
        if ACCESS.match(line):
            current = []
            stacks.append(current)
        elif current is not None:
            m = FRAME.match(line)
            if m:
                current.append(m.groups())
            elif line.strip() == "" or not line.startswith("    "):
                current = None
    return stacks


def made_by_ours(stack, root):
    for frame in stack:
        if sanitizer_frame(frame):
            continue
        return ours(frame, root)
    return False


def main():
    root = os.path.realpath(sys.argv[1])
    remaining = 0
    for path in sys.argv[2:]:
        text = open(path, errors="replace").read()
        reports = re.split(r"^==================\n(?=WARNING: ThreadSanitizer)", text, flags=re.M)
        for report in reports:
            if not report.startswith("WARNING: ThreadSanitizer"):
                continue
            stacks = sections(report)
            if report.startswith("WARNING: ThreadSanitizer: data race") and stacks:
                if not any(made_by_ours(s, root) for s in stacks):
                    continue
            remaining += 1
            print(f"== ThreadSanitizer report in {os.path.basename(path)}")
            print(report.rstrip().removesuffix("=================="))
    return 1 if remaining else 0


if __name__ == "__main__":
    sys.exit(main())
