#!/usr/bin/env python3
"""Checks the include graph of our sources against the module order.

The order is the QUILLMAR_MODULES list of the top-level CMakeLists.txt: a module may include its own
headers and those of modules listed before it, nothing after it. Every include is followed to the file
the compiler would open, whatever its spelling: a quoted name relative to the including file's folder
("../shell/x.hpp"), then, quoted or in angle brackets, through the include folders the build gives the
modules (cmake/modules.cmake: "config/..." is src/config/...); that file's module is judged. Besides,
the system libraries the platform wraps are included only in the platform.
Prints every offending include and exits 1.
Usage: check_includes.py [FILE...]  (default: every C/C++ file of the modules' folders)
"""
import os
import pathlib
import posixpath
import re
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".cc", ".cxx", ".hh", ".hxx", ".ipp", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include(?:_next)?\s*(?:([<"])([^>"]+)[>"]|(.*))')
# What only the platform may include: the desktop, audio and HTTP libraries it stands in for, by
# their folder anywhere in the name ("gtk-3.0/gtk/gtk.h", "x86_64-linux-gnu/curl/curl.h", a full path).
PLATFORM_ONLY = {"gtk", "gdk", "webkit2", "webkit", "jsc", "libsecret", "pulse", "curl", "X11"}


def read(path):
    return path.read_text(errors="replace")


def module_order():
    body = re.search(r"set\(QUILLMAR_MODULES(.*?)\)", read(ROOT / "CMakeLists.txt"), re.S)
    if not body:
        sys.exit("check_includes: no QUILLMAR_MODULES list in CMakeLists.txt")
    return [line.split("#", 1)[0].strip() for line in body.group(1).splitlines() if line.split("#", 1)[0].strip()]


def include_name(module):
    # Mirrors quillmar_module_headers in cmake/modules.cmake.
    return module if module.startswith("platform/") else module.split("/", 1)[1]


def include_folders(modules, scratch):
    """The include folders the build sets up, rebuilt in scratch with the same links, so that a name
    resolves here as the compiler resolves it (".." after a link goes to the linked folder's parent)."""
    folders = []
    for m in modules:
        lists = ROOT / m / "CMakeLists.txt"
        text = read(lists) if lists.is_file() else ""
        if "quillmar_module_headers(" in text:
            link = scratch / m.replace("/", "_") / include_name(m)
            link.parent.mkdir(parents=True, exist_ok=True)
            link.symlink_to(ROOT / m, target_is_directory=True)
            folders.append(link.parents[include_name(m).count("/")])
    return folders


def generated_headers(modules):
    """Headers the build writes from a template of ours: include name -> (template, module whose
    targets get the generated folder)."""
    where = next((m for m in modules if (ROOT / m / "CMakeLists.txt").is_file() and re.search(
        r"target_include_directories\([^)]*\$\{CMAKE_BINARY_DIR\}/generated\b", read(ROOT / m / "CMakeLists.txt"))),
                 None)
    made = {}
    for cmake in [ROOT / "CMakeLists.txt", *sorted((ROOT / "cmake").glob("*.cmake"))]:
        for template, name in re.findall(
                r"configure_file\(\s*\$\{CMAKE_SOURCE_DIR\}/(\S+)\s+\$\{CMAKE_BINARY_DIR\}/generated/(\S+?)[\s)]",
                read(cmake)):
            made[name] = (template, where)
    return made


def owner(path, modules):
    """The module a file of ours (a path relative to ROOT) belongs to, or None."""
    best = None
    for m in modules:
        if path.startswith(m + "/") and (best is None or len(m) > len(best)):
            best = m
    if best is None and path.startswith("src/") and path.count("/") == 1:
        return "src/shell"  # main.cpp, built by the shell's CMakeLists.txt
    return best


def ours(real):
    """real as a path relative to ROOT when it is a file of ours, else None (system, third_party/)."""
    try:
        rel = pathlib.Path(real).relative_to(ROOT).as_posix()
    except ValueError:
        return None
    return None if rel.split("/", 1)[0] in ("third_party", ".git") else rel


def resolve(source, kind, target, folders):
    """The file of ours the compiler opens for the include, as a path relative to ROOT, or None."""
    places = ([(ROOT / source).parent] if kind == '"' else []) + folders
    for place in places:
        candidate = os.path.join(place, target)
        if os.path.isfile(candidate):
            # The first folder that has it is the one the compiler takes, ours or not.
            return ours(os.path.realpath(candidate)), True
    return None, False


def wrapped_library(target):
    return any(folder in PLATFORM_ONLY for folder in posixpath.normpath(target).split("/")[:-1])


def layer_files(modules):
    """Every C/C++ file below the modules' top folders (foundation/, platform/, src/, tools/)."""
    tops = sorted({m.split("/", 1)[0] for m in modules})
    for top in tops:
        for folder, dirs, names in os.walk(ROOT / top):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(names):
                path = pathlib.Path(folder) / name
                if name.endswith(SOURCE_SUFFIXES) and path.is_file():  # not an editor's dangling lock link
                    yield path.relative_to(ROOT).as_posix()


def main():
    modules = module_order()
    rank = {m: i for i, m in enumerate(modules)}
    generated = generated_headers(modules)
    if len(sys.argv) > 1:
        files = [pathlib.Path(f).resolve().relative_to(ROOT).as_posix() for f in sys.argv[1:]]
    else:
        files = list(layer_files(modules))
    faults = []
    with tempfile.TemporaryDirectory(prefix="check-includes-") as scratch:
        folders = include_folders(modules, pathlib.Path(scratch))
        seen = set(files)
        queue = list(files)
        while queue:
            f = queue.pop(0)
            mine = owner(f, modules)
            if mine is None:
                faults.append(f"{f}: in no module of QUILLMAR_MODULES, so no layer judges its includes")
                continue
            for number, line in enumerate(read(ROOT / f).splitlines(), 1):
                found = INCLUDE.match(line)
                if not found:
                    continue
                kind, target, _computed = found.groups()
                where = f"{f}:{number}: {line.strip()}"
                if kind is None:
                    faults.append(f"{where}: an include the check cannot follow (spell the file's name)")
                    continue
                resolved, exists = resolve(f, kind, target, folders)
                if resolved is None:
                    if not exists and target in generated:
                        _template, theirs = generated[target]
                        if theirs is not None and rank[theirs] > rank[mine]:
                            faults.append(f"{where}: {mine} may not use {theirs} (listed after it)")
                    elif wrapped_library(target) and not mine.startswith("platform/"):
                        faults.append(f"{where}: a system library the platform wraps, included in {mine}")
                    continue
                theirs = owner(resolved, modules)
                if theirs is None:
                    faults.append(f"{where}: names {resolved}, which is in no module")
                    continue
                if rank[theirs] > rank[mine]:
                    faults.append(f"{where}: {mine} may not use {theirs} (listed after it; the file is {resolved})")
                if resolved not in seen:
                    # A file of ours reached only through an include (an .inc, say) is judged too.
                    seen.add(resolved)
                    queue.append(resolved)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
