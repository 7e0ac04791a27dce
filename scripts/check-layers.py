#!/usr/bin/env python3
"""Checks the module layering of src/: what each module includes and links.

A module may use its own headers and those of lower levels. Modules of one
level may use each other, except the protocol modules, which never use one
another (what they share goes lower, or through a port in src/ports/).

  scripts/check-layers.py [--root DIR]   fails naming file:line and the rule
  scripts/check-layers.py --self-test    the rule and the parsers on small cases
"""

import argparse
import os
import re
import sys

# Levels, lowest first: (modules, may modules of this level use each other).
# Adding a module is one edit here.
LEVELS = [
    (("core",), True),
    (("net", "medialib"), True),
    (("devices",), True),
    (("ports", "console"), True),
    (("client", "rtsp", "sip", "gb28181", "linkage", "tvwall", "web", "sources"), False),  # protocol modules
    (("app",), True),
]

# Libraries whose name is not dozivo_<module>[suffix]; dozivo_warnings is a
# compile setting, no module.
LIBRARY_ALIASES = {
    "dozivo_media": "medialib",
    "dozivo_devstore": "devices",
    "dozivo_gb": "gb28181",
    "dozivo_gbtext": "gb28181",
    "dozivo_gbstack": "gb28181",
    "dozivo_gbdev": "gb28181",
}
NOT_MODULES = {"dozivo_warnings"}

SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".hpp", ".cc", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]+)"')
LINK_RE = re.compile(r"\btarget_link_libraries\s*\(([^)]*)\)", re.S)
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES"}


def level_of():
    table = {}
    for n, (mods, _) in enumerate(LEVELS):
        for m in mods:
            table[m] = n
    return table


LEVEL = level_of()


def verdict(user, used):
    """None when module `user` may use module `used`, else the broken rule."""
    if user == used:
        return None
    lu, ld = LEVEL[user], LEVEL[used]
    if ld < lu:
        return None
    if ld > lu:
        return f"{used} is above {user} ({level_text(ld)} > {level_text(lu)})"
    if LEVELS[lu][1]:
        return None
    return f"{used} and {user} are protocol modules, which never use each other"


def level_text(n):
    return "level " + str(n) + " " + "/".join(LEVELS[n][0])


def module_of_library(lib):
    """The module a dozivo_ library belongs to; '' for no module, None when unknown."""
    if lib in NOT_MODULES:
        return ""
    if lib in LIBRARY_ALIASES:
        return LIBRARY_ALIASES[lib]
    name = lib[len("dozivo_"):]
    best = None
    for m in LEVEL:
        if name.startswith(m) and (best is None or len(m) > len(best)):
            best = m
    return best


def includes(text):
    """(line, first path segment, include text) of every #include "x/..." line."""
    out = []
    for n, line in enumerate(text.splitlines(), 1):
        m = INCLUDE_RE.match(line)
        if m:
            out.append((n, m.group(1), m.group(1) + "/" + m.group(2)))
    return out


def strip_cmake_comments(text):
    # A '#' outside a quoted argument starts a comment; bracket comments are
    # not used here.
    out = []
    for line in text.splitlines(keepends=True):
        quoted = False
        for i, c in enumerate(line):
            if c == '"':
                quoted = not quoted
            elif c == "#" and not quoted:
                line = line[:i] + ("\n" if line.endswith("\n") else "")
                break
        out.append(line)
    return "".join(out)


def linked_libraries(text):
    """(line, target, library) of every dozivo_ library in target_link_libraries."""
    text = strip_cmake_comments(text)
    out = []
    for m in LINK_RE.finditer(text):
        args = m.group(1)
        tokens = [(t.start(), t.group(0)) for t in re.finditer(r"[^\s]+", args)]
        if not tokens:
            continue
        target = tokens[0][1]
        for pos, tok in tokens[1:]:
            tok = tok.strip('"')
            if tok in LINK_KEYWORDS or not tok.startswith("dozivo_"):
                continue
            line = text.count("\n", 0, m.start(1) + pos) + 1
            out.append((line, target, tok))
    return out


def check(root):
    src = os.path.join(root, "src")
    problems = []
    modules = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for mod in modules:
        if mod not in LEVEL:
            problems.append(f"src/{mod}: module not in the level table (LEVELS in scripts/check-layers.py)")
    for mod in modules:
        if mod not in LEVEL:
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(src, mod)):
            dirnames.sort()
            for f in sorted(filenames):
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    text = fh.read()
                if f.endswith(SOURCE_SUFFIXES):
                    for line, used, inc in includes(text):
                        if used not in LEVEL:
                            if os.path.isdir(os.path.join(src, used)):
                                problems.append(f"{rel}:{line}: includes {inc}: module {used} is not in the level table")
                            continue  # a path relative to the file, not a module
                        why = verdict(mod, used)
                        if why:
                            problems.append(f"{rel}:{line}: {mod} includes {inc}: {why}")
                elif f == "CMakeLists.txt":
                    for line, target, lib in linked_libraries(text):
                        used = module_of_library(lib)
                        if used is None:
                            problems.append(f"{rel}:{line}: {target} links {lib}: no module of that name "
                                            "(LIBRARY_ALIASES in scripts/check-layers.py)")
                            continue
                        if not used:
                            continue
                        why = verdict(mod, used)
                        if why:
                            problems.append(f"{rel}:{line}: {mod} ({target}) links {lib}: {why}")
    return problems


def self_test():
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    # (user, used, allowed)
    for user, used, ok in [
        ("web", "web", True),  # own headers
        ("web", "console", True),  # lower level
        ("app", "sip", True),
        ("devices", "core", True),
        ("net", "medialib", True),  # same level, not protocol modules
        ("core", "net", False),  # above
        ("devices", "client", False),
        ("console", "web", False),
        ("web", "client", False),  # sibling protocol modules
        ("rtsp", "sip", False),
        ("sip", "linkage", False),
    ]:
        expect(f"verdict({user}, {used}) allows", verdict(user, used) is None, ok)
    expect("sibling rule named", "protocol modules" in (verdict("web", "sip") or ""), True)
    expect("above rule named", "above" in (verdict("core", "app") or ""), True)

    for lib, mod in [("dozivo_core", "core"), ("dozivo_rtsplive", "rtsp"), ("dozivo_siptext", "sip"),
                     ("dozivo_sipcatalog", "sip"), ("dozivo_linkagetext", "linkage"), ("dozivo_netframe", "net"),
                     ("dozivo_media", "medialib"), ("dozivo_ports", "ports"), ("dozivo_warnings", ""),
                     ("dozivo_nosuch", None)]:
        expect(f"module_of_library({lib})", module_of_library(lib), mod)

    text = '#include "core/VDDefs.h"\n// #include "web/X.h"\n  #  include "sip/SipRow.h"\n#include <vector>\n#include "Local.h"\n'
    expect("includes", includes(text), [(1, "core", "core/VDDefs.h"), (3, "sip", "sip/SipRow.h")])

    cmake = ('add_library(a STATIC x.cpp)  # target_link_libraries(a dozivo_web)\n'
             'target_link_libraries(a PUBLIC dozivo_core fmt::fmt\n'
             '  ${CMAKE_DL_LIBS} PRIVATE dozivo_warnings "dozivo_client")\n')
    expect("linked_libraries", linked_libraries(cmake),
           [(2, "a", "dozivo_core"), (3, "a", "dozivo_warnings"), (3, "a", "dozivo_client")])

    for f in failures:
        print("self-test:", f)
    print(f"check-layers self-test: {'FAILED' if failures else 'ok'}")
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--self-test", action="store_true")
    a = ap.parse_args()
    if a.self_test:
        return self_test()
    problems = check(os.path.abspath(a.root))
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} problem(s). Levels, lowest first: "
              + " < ".join(", ".join(m) for m, _ in LEVELS)
              + ". Move what both sides need to a lower module, or offer it through an interface in src/ports/.")
        return 1
    print("check-layers: includes and links follow the levels")
    return 0


if __name__ == "__main__":
    sys.exit(main())
