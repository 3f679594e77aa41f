#!/usr/bin/env python3
"""Checks the include graph of our sources against the module order.

The order is the QUILLMAR_MODULES list of the top-level CMakeLists.txt: a module may include its own
headers and those of modules listed before it, nothing after it. Besides, the system libraries the
platform wraps are included only in the platform. Prints every offending include and exits 1.
Usage: check_includes.py [FILE...]  (default: every tracked .cpp/.hpp of the modules)
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# What only the platform may include: the desktop, audio and HTTP libraries it stands in for.
PLATFORM_ONLY = ("gtk/", "gdk/", "webkit2/", "webkit/", "jsc/", "libsecret/", "pulse/", "curl/", "X11/")


def module_order():
    text = (ROOT / "CMakeLists.txt").read_text()
    body = re.search(r"set\(QUILLMAR_MODULES(.*?)\)", text, re.S)
    if not body:
        sys.exit("check_includes: no QUILLMAR_MODULES list in CMakeLists.txt")
    return body.group(1).split()


def include_name(module):
    # Mirrors quillmar_module_headers in cmake/modules.cmake.
    return module if module.startswith("platform/") else module.split("/", 1)[1]


def owner(path, modules):
    best = None
    for m in modules:
        if path.startswith(m + "/") and (best is None or len(m) > len(best)):
            best = m
    if best is None and path.startswith("src/") and path.count("/") == 1:
        return "src/shell"  # main.cpp, built by the shell's CMakeLists.txt
    return best


def main():
    modules = module_order()
    rank = {m: i for i, m in enumerate(modules)}
    by_name = {include_name(m): m for m in modules}
    if len(sys.argv) > 1:
        files = [str(pathlib.Path(f).resolve().relative_to(ROOT)) for f in sys.argv[1:]]
    else:
        listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "--", "*.cpp",
                                 "*.hpp"], cwd=ROOT, check=True, capture_output=True, text=True).stdout.split()
        files = [f for f in listed if owner(f, modules) and (ROOT / f).is_file()]
    faults = []
    for f in files:
        mine = owner(f, modules)
        if mine is None:
            continue
        for number, line in enumerate((ROOT / f).read_text(errors="replace").splitlines(), 1):
            found = INCLUDE.match(line)
            if not found:
                continue
            kind, target = found.groups()
            where = f"{f}:{number}: {line.strip()}"
            if kind == "<":
                if target.startswith(PLATFORM_ONLY) and not mine.startswith("platform/"):
                    faults.append(f"{where}: a system library the platform wraps, included in {mine}")
                continue
            parts = target.split("/")
            theirs = next((by_name["/".join(parts[:n])] for n in range(len(parts) - 1, 0, -1)
                           if "/".join(parts[:n]) in by_name), None)
            if theirs is None:
                continue  # a header of the module's own folder or of a third-party library
            if rank[theirs] > rank[mine]:
                faults.append(f"{where}: {mine} may not use {theirs} (listed after it)")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
