#!/usr/bin/env python3
"""Keeps the libraries of src/ in layers, at link level and in their includes.

Each folder of src/ is one library. CMake writes which library target each
folder makes, what every project target and every library's test binaries
link (library_links.txt in the build directory, from the targets' own
properties); this check reads it and the sources and fails on:
  - a folder of src/ that makes no library the build names, a library
    missing from LAYERS below, or a row of LAYERS without its folder;
  - a library, or a test binary of it, that links a library LAYERS does
    not allow it to sit on;
  - libraries that link each other in a circle;
  - a library's test binary that links a library above it (one that links
    the library under test), so that the library could not be tested alone;
  - a source of a library that includes a header of a library it does not
    link, directly or through another (test sources: nor their test
    binary's libraries), or another library's internal header (*_internal.h);
    every include form counts ("lib/x.h", <lib/x.h>, "../lib/x.h"), in every
    C or C++ file of the folder and in every file such a file includes;
  - an include whose file name is a macro, which cannot be followed;
  - with a README given: a README that does not quote LAYERS as written by
    layers_table() below.
It prints, for each library, the project libraries it sits on.

Usage: library_layers.py <build>/library_links.txt [src [README.md]]
"""
import collections
import os
import re
import sys

# What each library may sit on: these and what they may sit on in turn. The
# README quotes this table (layers_table); a new dependency changes both.
LAYERS = {
    "base": [],
    "bootstrap": ["base"],
    "config": ["base"],
    "datastore": ["base"],
    "hourlyvoice": ["base"],
    "httpclient": ["base"],
    "sdk": ["base"],
    "secretstore": ["base"],
    "suite": ["datastore"],
    "plugin": ["config", "httpclient", "sdk", "secretstore", "suite"],
    "webadmin": ["config", "secretstore", "suite"],
    "updater": ["config", "httpclient"],
    "app": ["bootstrap", "hourlyvoice", "plugin", "updater", "webadmin"],
}

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".ipp", ".tpp", ".tcc", ".inc",
                   ".inl")
DIRECTIVE = re.compile(r'^\s*#\s*(?:include|include_next|import)\b\s*(.*)$')
NAMED = re.compile(r'^(?:"([^"]+)"|<([^>]+)>)')


def allowed_closure(lib):
    out, todo = set(), list(LAYERS.get(lib, []))
    while todo:
        d = todo.pop()
        if d not in out:
            out.add(d)
            todo.extend(LAYERS.get(d, []))
    return out


def layers_table():
    """LAYERS as the README quotes it."""
    lines = ["| library | may use (and what those use) |", "|---|---|"]
    for lib in LAYERS:
        lines.append("| `%s` | %s |" % (lib, ", ".join("`%s`" % d for d in LAYERS[lib]) or "nothing of `src/`"))
    return "\n".join(lines) + "\n"


def read_links(path):
    """(target -> direct items, library -> [(test, direct items)], folder -> library target)."""
    targets, tests, folders = {}, collections.defaultdict(list), {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "target":
                targets[words[1]] = words[2:]
            elif words[0] == "test":
                tests[words[1]].append((words[2], words[3:]))
            elif words[0] == "library" and len(words) == 3:
                folders[words[2]] = words[1]
    return targets, tests, folders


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
    stem = os.path.splitext(name)[0]
    return stem.endswith(("_test", "_fuzz")) or stem.startswith("testing_")


def includes(path):
    """(line number, quoted, name) of each include directive; name None for one that names no file."""
    out = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
    except OSError:
        return out
    for n, line in enumerate(lines, 1):
        d = DIRECTIVE.match(line)
        if not d:
            continue
        m = NAMED.match(d.group(1).strip())
        if not m:
            out.append((n, False, None))
        elif m.group(1) is not None:
            out.append((n, True, m.group(1)))
        else:
            out.append((n, False, m.group(2)))
    return out


def resolve(src, path, quoted, name):
    """The file an include names, as the compiler finds it: a quoted name
    beside the including file first, then under src/ (every library's
    include directory). A name found nowhere counts beside the file when
    quoted and its folder is there, else under src/."""
    places = ([os.path.join(os.path.dirname(path), name)] if quoted else []) + [os.path.join(src, name)]
    places = [os.path.normpath(p) for p in places]
    for p in places:
        if os.path.isfile(p):
            return p
    return places[0] if os.path.isdir(os.path.dirname(places[0])) else places[-1]


def folder_of(src, path):
    rel = os.path.relpath(path, src)
    if rel.startswith(os.pardir):
        return None
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else None


def include_problems(src, folders, below, test_reach):
    """below and test_reach map folder -> folders it may include."""
    problems = []
    todo = []
    for fold in sorted(folders):
        for dirpath, dirnames, filenames in os.walk(os.path.join(src, fold)):
            dirnames.sort()
            todo.extend(os.path.join(dirpath, n) for n in sorted(filenames) if n.endswith(SOURCE_SUFFIXES))
    seen = set()
    while todo:
        path = os.path.normpath(todo.pop(0))
        if path in seen:
            continue
        seen.add(path)
        fold = folder_of(src, path)
        if fold not in folders:
            continue
        rel = os.path.relpath(path, src).replace(os.sep, "/")
        test = is_test(os.path.basename(path))
        reach = test_reach[fold] if test else below[fold]
        for n, quoted, name in includes(path):
            if name is None:
                problems.append("%s:%d includes a file named by a macro, which the check cannot follow" % (rel, n))
                continue
            target = resolve(src, path, quoted, name)
            if os.path.isfile(target):
                todo.append(target)
            other = folder_of(src, target)
            # Outside the project (the system's, a library's, a generated
            # file): nothing of src/.
            if other is None or other == fold or not os.path.isdir(os.path.join(src, other)):
                continue
            header = os.path.relpath(target, src).replace(os.sep, "/")
            if other not in folders:
                problems.append("%s:%d includes %s, in a folder that makes no library" % (rel, n, header))
                continue
            if header.endswith("_internal.h"):
                problems.append("%s:%d includes %s, internal to %s" % (rel, n, header, other))
                continue
            if other not in reach:
                problems.append("%s:%d includes %s/ but %s does not link %s" %
                                (rel, n, other, "its test" if test else fold, other))
    return problems


def readme_problems(readme):
    try:
        with open(readme, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        return ["cannot read %s: %s" % (readme, e)]
    if layers_table() in text:
        return []
    return ["%s does not quote the allowed layers; it should hold, as written:\n%s" % (readme, layers_table())]


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    targets, tests, folder_target = read_links(argv[1])
    src = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    problems = []
    folders = set()
    for d in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, d)):
            continue
        t = folder_target.get(d)
        if t is None or t not in targets:
            problems.append("src/%s makes no library the build names (no library line for it in %s)" % (d, argv[1]))
        elif d not in LAYERS:
            problems.append("src/%s (%s) has no row in LAYERS of %s" % (d, t, os.path.basename(__file__)))
        else:
            folders.add(d)
    for d in LAYERS:
        if not os.path.isdir(os.path.join(src, d)):
            problems.append("LAYERS names %s, which is no folder of src/" % d)
    lib_of = {folder_target[d]: d for d in folders}
    # What each library sits on: the folders its links reach, itself left out.
    below = {d: {lib_of[t] for t in closure(targets, targets[folder_target[d]]) if t in lib_of} - {d} for d in folders}
    for d in sorted(folders):
        for other in sorted(below[d] - allowed_closure(d)):
            problems.append("%s links %s, which LAYERS does not allow it" % (d, other))
    for group in circles(folders, below):
        problems.append("libraries link each other in a circle: %s" % ", ".join(group))
    test_reach = {}
    for d in sorted(folders):
        reach = set(below[d])
        for test, items in tests.get(folder_target[d], []):
            linked = {lib_of[t] for t in closure(targets, items) if t in lib_of}
            reach |= linked
            for other in sorted(linked - {d}):
                if d in below[other]:
                    problems.append("test %s links %s, which sits on %s" % (test, other, d))
                elif other not in allowed_closure(d):
                    problems.append("test %s links %s, which LAYERS does not allow %s" % (test, other, d))
        test_reach[d] = reach
    problems += include_problems(src, folders, below, test_reach)
    if len(argv) > 3:
        problems += readme_problems(argv[3])
    for p in problems:
        sys.stderr.write("library layers: %s\n" % p)
    if problems:
        return 1
    for d in sorted(folders, key=lambda l: (len(below[l]), l)):
        print("%-12s on %s" % (d, " ".join(sorted(below[d])) or "nothing of src/"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
