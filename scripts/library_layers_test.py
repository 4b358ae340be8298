#!/usr/bin/env python3
"""The library layer check fails on what it exists to catch, on small trees
laid out as src/ is (folder names of the real libraries, so that the real
table of allowed layers applies)."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "library_layers.py")
sys.path.insert(0, HERE)
import library_layers  # noqa: E402

# Every library of the table, linked as the table allows; app's target is
# app_core, as in the real build.
LINKS = """library base base
library bootstrap bootstrap
library config config
library datastore datastore
library hourlyvoice hourlyvoice
library httpclient httpclient
library sdk sdk
library secretstore secretstore
library suite suite
library plugin plugin
library webadmin webadmin
library updater updater
library app_core app
target base fmt::fmt
target bootstrap base
target config base
target datastore base
target hourlyvoice base
target httpclient base
target sdk base
target secretstore base
target suite base datastore
target plugin base config sdk suite secretstore httpclient
target webadmin base config suite secretstore
target updater base config httpclient
target app_core base config secretstore bootstrap sdk suite plugin webadmin updater hourlyvoice
target sdk_testing sdk base
test datastore datastore_store_test datastore GTest::gtest
test sdk sdk_client_test sdk sdk_testing GTest::gtest
test suite suite_merge_test suite GTest::gtest
test app_core app_startup_test app_core GTest::gtest
"""

SOURCES = {
    "base/text.h": "#include <string>\n#include <fmt/format.h>\n",
    "bootstrap/token.h": '#include "base/text.h"\n',
    "config/config.h": '#include "base/text.h"\n',
    "datastore/store.h": '#include "base/text.h"\n',
    "datastore/store_internal.h": '#include "datastore/store.h"\n',
    "datastore/store.cpp": '#include "datastore/store_internal.h"\n#include "store.h"\n',
    "datastore/store_test.cpp": '#include "datastore/store.h"\n#include <gtest/gtest.h>\n',
    "hourlyvoice/clips.cpp": '#include "base/text.h"\n#include "embeddedClip.h"\n',
    "httpclient/get.h": '#include "base/text.h"\n',
    "sdk/client.h": '#include "base/text.h"\n#include <net/if.h>\n',
    "sdk/session.ipp": '#include "sdk/client.h"\n',
    "sdk/client.cpp": '#include "sdk/session.ipp"\n',
    "sdk/testing_client.h": '#include "sdk/client.h"\n',
    "sdk/client_test.cpp": '#include "sdk/testing_client.h"\n',
    "secretstore/store.h": '#include "base/text.h"\n',
    "suite/merge.cpp": '#include "datastore/store.h"\n#include "base/text.h"\n#include "entities.inc"\n',
    "suite/entities.inc": "{1, 2},\n",
    "suite/merge.h": '#include "datastore/store.h"\n',
    "plugin/dispatch/intake.cpp": '#include "sdk/client.h"\n#include "suite/merge.h"\n#include "../manager.h"\n',
    "plugin/manager.h": '#include "config/config.h"\n',
    "webadmin/server.h": '#include "suite/merge.h"\n',
    "webadmin/server.cpp": '#include "webadmin/server.h"\n#include "staticFile.h"\n',
    "updater/check.cpp": '#include "httpclient/get.h"\n',
    "app/main.cpp": '#include "plugin/manager.h"\n#include "webadmin/server.h"\n',
    "app/startup_test.cpp": '#include "app/main.h"\n',
}

README = "# Project\n\n## Where things are\n\n" + library_layers.layers_table() + "\nMore text.\n"


def run(links, files, readme=None):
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
        args = [sys.executable, SCRIPT, links_path, src]
        if readme is not None:
            readme_path = os.path.join(root, "README.md")
            with open(readme_path, "w", encoding="utf-8") as f:
                f.write(readme)
            args.append(readme_path)
        r = subprocess.run(args, capture_output=True, text=True)
        return r.returncode, r.stdout, r.stderr


class LibraryLayersTest(unittest.TestCase):

    def test_clean_tree_passes_and_names_what_each_library_sits_on(self):
        code, out, err = run(LINKS, SOURCES, README)
        self.assertEqual(code, 0, err)
        self.assertIn("datastore    on base\n", out)
        self.assertIn("suite        on base datastore\n", out)
        self.assertIn("app          on base bootstrap config datastore hourlyvoice httpclient plugin sdk secretstore "
                      "suite updater webadmin\n", out)

    def test_failures(self):
        cases = [
            # Each include form reaches the library it names.
            ("an include in angle brackets", LINKS, {"datastore/rows.cpp": "#include <suite/merge.h>\n"},
             "datastore/rows.cpp:1 includes suite/ but datastore does not link suite"),
            ("an include going up with ../", LINKS, {"datastore/rows.cpp": '#include "../suite/merge.h"\n'},
             "datastore/rows.cpp:1 includes suite/ but datastore does not link suite"),
            ("an include going up twice from a sub-folder", LINKS,
             {"datastore/codec/read.cpp": '#include "../../webadmin/server.cpp"\n'},
             "datastore/codec/read.cpp:1 includes webadmin/ but datastore does not link webadmin"),
            ("an include in an .ipp file", LINKS, {"sdk/session.ipp": '#include "datastore/store.h"\n'},
             "sdk/session.ipp:1 includes datastore/ but sdk does not link datastore"),
            ("an include in an .inc file", LINKS, {"suite/entities.inc": '#include "plugin/manager.h"\n'},
             "suite/entities.inc:1 includes plugin/ but suite does not link plugin"),
            ("an include in a file of another kind that a source includes", LINKS,
             {"suite/merge.cpp": '#include "table.def"\n', "suite/table.def": '#include "sdk/client.h"\n'},
             "suite/table.def:1 includes sdk/ but suite does not link sdk"),
            ("an include named by a macro", LINKS, {"base/log.cpp": "#include BASE_HEADER\n"},
             "base/log.cpp:1 includes a file named by a macro"),
            ("another library's internal header", LINKS, {"suite/reset.cpp": '#include "datastore/store_internal.h"\n'},
             "includes datastore/store_internal.h, internal to datastore"),
            # src/app is checked under its own target's links.
            ("an include under src/app beyond what app_core links",
             LINKS.replace(" webadmin updater hourlyvoice", " updater hourlyvoice"),
             {}, "app/main.cpp:2 includes webadmin/ but app does not link webadmin"),
            ("a folder whose library the check cannot find", LINKS.replace("library app_core app\n", ""), {},
             "src/app makes no library the build names"),
            ("a folder that is no row of the table", LINKS + "library tools tools\ntarget tools base\n",
             {"tools/x.cpp": ""}, "src/tools (tools) has no row in LAYERS"),
            # The table, for the library and for its tests.
            ("datastore linking a sibling", LINKS.replace("target datastore base", "target datastore base config"), {},
             "datastore links config, which LAYERS does not allow it"),
            ("a datastore test linking a sibling",
             LINKS.replace("datastore_store_test datastore GTest", "datastore_store_test datastore secretstore GTest"),
             {}, "test datastore_store_test links secretstore, which LAYERS does not allow datastore"),
            ("a test linking the library above",
             LINKS.replace("datastore_store_test datastore GTest", "datastore_store_test datastore suite GTest"),
             {}, "test datastore_store_test links suite, which sits on datastore"),
            ("libraries linking each other", LINKS.replace("target datastore base", "target datastore base suite"),
             {}, "circle: datastore, suite"),
            ("an include of a library not linked", LINKS, {"base/log.cpp": '#include "datastore/store.h"\n'},
             "base/log.cpp:1 includes datastore/ but base does not link datastore"),
        ]
        for what, links, extra, message in cases:
            files = dict(SOURCES)
            files.update(extra)
            code, _, err = run(links, files)
            self.assertEqual(code, 1, what)
            self.assertIn(message, err, what)

    def test_readme_must_quote_the_table(self):
        code, _, err = run(LINKS, SOURCES, README.replace("| `suite` | `datastore` |", "| `suite` | `base` |"))
        self.assertEqual(code, 1)
        self.assertIn("does not quote the allowed layers", err)
        code, _, err = run(LINKS, SOURCES, "# Project\n")
        self.assertEqual(code, 1)


if __name__ == "__main__":
    unittest.main()
