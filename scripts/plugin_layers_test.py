#!/usr/bin/env python3
"""The layer check fails on what it exists to catch, on small trees."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plugin_layers.py")


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        r = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return r.returncode, r.stderr


def ns(name, body="void f();\n"):
    return "namespace %s {\n%s}  // namespace %s\n" % (name, body, name)


CLEAN = {
    "manager.h": ns("plugin"),
    "services/reply.h": '#include "plugin/manager.h"\n' + ns("plugin::services"),
    "economy/links.h": '#include "plugin/services/reply.h"\n' + ns("plugin::economy"),
    "economy/state.h": ns("plugin::economy::internal"),
    "dispatch/wiring.cpp": '#include "plugin/economy/links.h"\n' + ns("plugin"),
    # A block that only names another folder's type.
    "joins/admission.cpp": ns("plugin::services", "struct ConfiguredCommand;\n") + ns("plugin::joins") +
                           '#include "plugin/moderation/blacklist_actions.h"\n',
    "moderation/blacklist_actions.h": ns("plugin::moderation"),
    "moderation/testing_poll.h": ns("plugin::testing"),
}


class PluginLayersTest(unittest.TestCase):

    def test_clean_tree_passes(self):
        code, err = run(CLEAN)
        self.assertEqual(code, 0, err)

    def test_failures(self):
        cases = [
            ("a namespace of another folder", {"services/templates.h": ns("plugin::rules")}, "opens namespace plugin::rules"),
            ("the core's namespace in a family", {"economy/bank.cpp": ns("plugin")}, "opens namespace plugin;"),
            ("test support outside a test", {"economy/bank.cpp": ns("plugin::testing")}, "plugin::testing"),
            ("a family including the top", {"economy/bank.cpp": '#include "plugin/dispatch/pipelines.h"\n'},
             "economy may not see dispatch"),
            ("the core including a family", {"manager.cpp": '#include "plugin/economy/links.h"\n'},
             "folders include each other in a circle: ., economy, services"),
            ("a known exception closing a circle",
             {"moderation/poll.cpp": '#include "plugin/joins/admission.h"\n', "joins/admission.h": ns("plugin::joins")},
             "circle: joins, moderation"),
        ]
        for what, extra, message in cases:
            with self.subTest(what):
                code, err = run({**CLEAN, **extra})
                self.assertEqual(code, 1, err)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
