#!/usr/bin/env python3
"""The library layer check fails on what it exists to catch, on small trees."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "library_layers.py")

# base <- store <- defaults, as CMake would list them.
LINKS = """target base fmt::fmt
target store base
target defaults base store
test store store_test store GTest::gtest
test defaults defaults_test defaults store_testing
target store_testing store
"""

SOURCES = {
    "base/text.h": "",
    "store/store.h": '#include "base/text.h"\n',
    "store/store_internal.h": '#include "store/store.h"\n',
    "store/store.cpp": '#include "store/store_internal.h"\n',
    "store/store_test.cpp": '#include "store/store.h"\n',
    "defaults/merge.cpp": '#include "store/store.h"\n#include "base/text.h"\n',
}


def run(links, files):
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for rel, text in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        links_path = os.path.join(root, "library_links.txt")
        with open(links_path, "w", encoding="utf-8") as f:
            f.write(links)
        r = subprocess.run([sys.executable, SCRIPT, links_path, src], capture_output=True, text=True)
        return r.returncode, r.stdout, r.stderr


class LibraryLayersTest(unittest.TestCase):

    def test_clean_tree_passes_and_names_what_each_library_sits_on(self):
        code, out, err = run(LINKS, SOURCES)
        self.assertEqual(code, 0, err)
        self.assertIn("store        on base\n", out)
        self.assertIn("defaults     on base store\n", out)

    def test_failures(self):
        cases = [
            ("a test linking the library above", LINKS.replace("store_test store GTest", "store_test store defaults GTest"),
             {}, "test store_test links defaults, which sits on store"),
            ("libraries linking each other", LINKS.replace("target store base", "target store base defaults"),
             {}, "circle: defaults, store"),
            ("an include of a library not linked", LINKS, {"base/log.cpp": '#include "store/store.h"\n'},
             "base/log.cpp:1 includes store/ but base does not link store"),
            ("another library's internal header", LINKS, {"defaults/reset.cpp": '#include "store/store_internal.h"\n'},
             "includes store/store_internal.h, internal to store"),
        ]
        for what, links, extra, message in cases:
            files = dict(SOURCES)
            files.update(extra)
            code, _, err = run(links, files)
            self.assertEqual(code, 1, what)
            self.assertIn(message, err, what)


if __name__ == "__main__":
    unittest.main()
