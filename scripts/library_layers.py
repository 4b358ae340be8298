#!/usr/bin/env python3
"""Keeps the libraries of src/ in layers, at link level and in their includes.

Each folder of src/ is one library. CMake writes what every project target
and every library's test binaries link (library_links.txt in the build
directory, from the targets' own properties); this check reads it and the
sources and fails on:
  - libraries that link each other in a circle;
  - a library's test binary that links a library above it (one that links
    the library under test), so that the library could not be tested alone;
  - a source of a library that includes a header of a library it does not
    link, directly or through another (test sources: nor their test
    binary's libraries), or another library's internal header (*_internal.h).
It prints, for each library, the project libraries it sits on.

Usage: library_layers.py <build>/library_links.txt [src]
"""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"')


def read_links(path):
    """(target -> direct items, library -> [(test, direct items)])."""
    targets, tests = {}, collections.defaultdict(list)
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "target":
                targets[words[1]] = words[2:]
            elif words[0] == "test":
                tests[words[1]].append((words[2], words[3:]))
    return targets, tests


def closure(targets, items):
    """The project targets reached from items, items' own included."""
    out, todo = set(), list(items)
    while todo:
        t = todo.pop()
        if t in out or t not in targets:
            continue
        out.add(t)
        todo.extend(targets[t])
    return out


def circles(libraries, below):
    """Groups of libraries that reach each other."""
    out, seen = [], set()
    for lib in sorted(libraries):
        if lib in seen:
            continue
        group = sorted({lib} | {other for other in libraries if other in below[lib] and lib in below[other]})
        if len(group) > 1:
            out.append(group)
            seen.update(group)
    return out


def is_test(name):
    return name.endswith(("_test.cpp", "_fuzz.cpp")) or name.startswith("testing_")


def include_problems(src, libraries, below, test_reach):
    problems = []
    for lib in sorted(libraries):
        root = os.path.join(src, lib)
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, src).replace(os.sep, "/")
                reach = test_reach[lib] if is_test(name) else below[lib]
                with open(path, encoding="utf-8") as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        other = m.group(1)
                        if other != lib and m.group(2).endswith("_internal.h"):
                            problems.append("%s:%d includes %s/%s, internal to %s" % (rel, n, other, m.group(2), other))
                            continue
                        if other == lib or other not in libraries or other in reach:
                            continue
                        problems.append("%s:%d includes %s/ but %s does not link %s" %
                                        (rel, n, other, "its test" if is_test(name) else lib, other))
    return problems


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    targets, tests = read_links(argv[1])
    src = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    libraries = {d for d in os.listdir(src) if d in targets}
    # What each library sits on: the libraries its links reach, itself left out.
    below = {lib: (closure(targets, targets[lib]) & libraries) - {lib} for lib in libraries}
    problems = []
    for group in circles(libraries, below):
        problems.append("libraries link each other in a circle: %s" % ", ".join(group))
    test_reach = {}
    for lib in sorted(libraries):
        reach = set(below[lib])
        for test, items in tests.get(lib, []):
            linked = closure(targets, items) & libraries
            reach |= linked
            for other in sorted(linked - {lib}):
                if lib in below[other]:
                    problems.append("test %s links %s, which sits on %s" % (test, other, lib))
        test_reach[lib] = reach
    problems += include_problems(src, libraries, below, test_reach)
    for p in problems:
        sys.stderr.write("library layers: %s\n" % p)
    if problems:
        return 1
    for lib in sorted(libraries, key=lambda l: (len(below[l]), l)):
        print("%-12s on %s" % (lib, " ".join(sorted(below[lib])) or "nothing of src/"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
