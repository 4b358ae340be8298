#!/usr/bin/env python3
"""Keeps the layers of src/plugin/ apart.

From the bottom up:
  core      the files directly in src/plugin/: the manager, the event
            context, the framework interface, loose values, the shared
            forward declarations.
  services  src/plugin/services/: what several families use (reply path,
            privileges, member names, group record and settings overlay,
            templates, lists, send path, ...).
  families  one folder each; a family sees the core, the services and
            itself, never another family.
  top       src/plugin/dispatch/: the intake chain, the pipelines, the task
            scheduler's loop and the command router; the only place that
            knows every family.

A file may include headers of its own folder and of the layers below it.
The manager is declared in the core, but what builds every family's state,
ties the families together and starts their loops (dispatch/wiring.cpp) and
the event intake (dispatch/intake.cpp) are defined at the top: a lower layer
that hands work to another family gets a callback at wiring time. Test
sources and test-support headers may include anything.

Each folder is one namespace: plugin for the core, plugin::<folder> (or a
namespace inside it) for the others. Exceptions: a block that only
forward-declares another folder's types, the shared test-support namespace
plugin::testing in tests, and the manager's members defined at the top.

Usage: plugin_layers.py [--draw] [src/plugin]
Exits 1 on an include that goes up a layer or across families, on any circle
of folders (the core counted), on a namespace that does not match its
folder, on a folder that belongs to no layer, and on an entry of KNOWN that
no longer happens (delete it then).
"""
import collections
import os
import re
import sys

SERVICES = "services"
TOP = "dispatch"
FAMILIES = {
    "chatconfig", "chime", "economy", "joins", "lists", "mail",
    "moderation", "monitoring", "rules", "scheduled", "tools",
}
# Top files that define the manager's own members, in namespace plugin.
MANAGER_AT_TOP = {"dispatch/wiring.cpp", "dispatch/intake.cpp"}

# Includes that still go across, each with why it stays.
KNOWN = {
    # Join admission reserves the blacklist-action holds, which live in the
    # member poller's state under the poller's lock.
    ("joins/admission.cpp", "moderation/blacklist_actions.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"plugin/([^"]+)"')


def folder(path):
    parts = path.split("/")
    return parts[0] if len(parts) > 1 else ""


def layer_of(fold):
    if fold == "":
        return 0
    if fold == SERVICES:
        return 1
    if fold in FAMILIES:
        return 2
    if fold == TOP:
        return 3
    return None


def is_test(path):
    base = os.path.basename(path)
    return (base.endswith(("_test.cpp", "_fuzz.cpp")) or base.startswith("testing_")
            or base.endswith("test_support.h"))


def sources(root):
    """(path relative to root, path) of every header and source, in order."""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith((".h", ".cpp")):
                path = os.path.join(dirpath, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def read_includes(root):
    """(file, included file) pairs, both relative to root."""
    pairs = []
    for rel, path in sources(root):
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = INCLUDE.match(line)
                if m:
                    pairs.append((rel, m.group(1)))
    return pairs


def allowed(src, dst):
    a, b = folder(src), folder(dst)
    if a == b or is_test(src):
        return True
    la, lb = layer_of(a), layer_of(b)
    if la is None or lb is None:
        return False  # reported as a folder outside the layers
    if la == 3:
        return True
    return lb < la


NAMESPACE = re.compile(r"^namespace (plugin(?:::\w+)*) \{")
FORWARD = re.compile(r"^\s*(?:(?:struct|class) \w+;|//.*)?\s*$")


def namespace_problems(root):
    """Namespaces that do not match their file's folder."""
    problems = []
    for rel, path in sources(root):
        fold = folder(rel)
        want = "plugin::" + fold if fold else "plugin"
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for i, line in enumerate(lines):
            m = NAMESPACE.match(line)
            if not m:
                continue
            ns = m.group(1)
            if ns == want or ns.startswith(want + "::"):
                continue
            if ns == "plugin::testing" and is_test(rel):
                continue
            if ns == "plugin" and rel in MANAGER_AT_TOP:
                continue
            body = []
            for rest in lines[i + 1:]:
                if rest.startswith("}"):
                    break
                body.append(rest)
            if all(FORWARD.match(b) for b in body):
                continue  # forward declarations of another folder's types
            problems.append("%s:%d opens namespace %s; files in %s/ use %s" % (rel, i + 1, ns, fold or ".", want))
    return problems


def folder_circles(pairs):
    """Groups of folders that reach each other through includes (tests left out)."""
    graph = collections.defaultdict(set)
    for src, dst in pairs:
        a, b = folder(src), folder(dst)
        if a != b and not is_test(src):
            graph[a].add(b)
            graph.setdefault(b, set())
    index, low, on_stack, stack, out = {}, {}, set(), [], []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(g or "." for g in group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def draw(pairs, out):
    # An arrow is a folder's includes of another folder's headers, tests
    # left out.
    arrows = collections.Counter()
    bad = collections.Counter()
    for src, dst in pairs:
        a, b = folder(src), folder(dst)
        if is_test(src) or a == b:
            continue
        key = (a or ".", b or ".")
        arrows[key] += 1
        if not allowed(src, dst):
            bad[key] += 1
    names = {0: "core", 1: "services", 2: "families", 3: "top"}
    for level in (3, 2, 1, 0):
        members = sorted(f for f in FAMILIES | {SERVICES, TOP, ""} if layer_of(f) == level)
        out.write("%-10s %s\n" % (names[level] + ":", " ".join(m or "." for m in members)))
    out.write("\n")
    for (a, b), n in sorted(arrows.items()):
        note = "   (%d up or across)" % bad[(a, b)] if bad[(a, b)] else ""
        out.write("  %-12s -> %-11s %3d%s\n" % (a, b, n, note))
    out.write("\n%d includes between folders, %d of them up or across\n\n" % (sum(arrows.values()), sum(bad.values())))


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    root = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "src", "plugin")
    pairs = read_includes(root)
    if "--draw" in argv:
        draw(pairs, sys.stdout)
    problems = []
    for fold in sorted({folder(p) for p, _ in pairs} | {folder(q) for _, q in pairs}):
        if layer_of(fold) is None:
            problems.append("folder %s/ belongs to no layer (add it to scripts/plugin_layers.py)" % fold)
    seen = set()
    for src, dst in pairs:
        if allowed(src, dst) or layer_of(folder(src)) is None or layer_of(folder(dst)) is None:
            continue
        if (src, dst) in KNOWN:
            seen.add((src, dst))
            continue
        problems.append("%s includes %s: %s may not see %s" %
                        (src, dst, folder(src) or "the core", folder(dst) or "the core"))
    for src, dst in sorted(KNOWN - seen):
        problems.append("%s no longer includes %s: drop it from KNOWN" % (src, dst))
    for group in folder_circles(pairs):
        problems.append("folders include each other in a circle: %s" % ", ".join(group))
    problems += namespace_problems(root)
    for p in problems:
        sys.stderr.write("plugin layers: %s\n" % p)
    if problems:
        return 1
    print("plugin layers: %d includes checked, %d known exception, no folder circle, one namespace per folder" %
          (len(pairs), len(KNOWN)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
