#!/usr/bin/env python3
"""Runs tools/check-layers on small trees written for each case: a clean tree passes, and each
planted fault (a cross-layer include, a ring of three pieces) fails with a line naming it."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None

# A tree that keeps every rule, including the named exceptions and the cases that look close
# to a fault but are not one.
CLEAN = {
    "include/kernova/kernova.h": "",
    "include/tracelet.h": "",
    "kernova/pool.h": '#include "kernova/kernova.h"\n',
    "kernova/pool.cc": '#include "kernova/pool.h"\n#include "platform/clock.h"\n',
    "kernova/tests/pool_test.cc": '#include "kernova/pool.h"\n#include "tools/testsupport/run.h"\n',
    # Public headers are no deliverable's folder: this names include/kernova/kernova.h.
    "kiteport/link.cc": '#include "kernova/kernova.h"\n#include "tracelet.h"\n',
    "velcona/traversal_name.h": "",
    "velcona/a.h": "", "velcona/b.h": "", "velcona/c.h": "",
    # Two pieces that include each other, twice around one hub: no ring of three.
    "velcona/a.cc": '#include "velcona/b.h"\n#include "velcona/c.h"\n',
    "velcona/b.cc": '#include "velcona/a.h"\n',
    "velcona/c.cc": '#include "a.h"\n',
    "platform/clock.h": "", "platform/clock.cc": '#include "platform/clock.h"\n',
    "platform/tests/clock_test.cc": '#include "platform/clock.h"\n#include "tracelet.h"\n',
    "outside/zerivud/host.cc": '#include "kernova/kernova.h"\n#include "platform/clock.h"\n',
    "tools/testsupport/run.h": "",
    "tools/traversal_server/server.cc": '#include "velcona/traversal_name.h"\n',
    "bench/velcona/bench.cc": '#include "velcona/a.h"\n',
    # A commented include and one of a system header are not read as the tree's.
    "helmora/h.cc": '// #include "kernova/pool.h"\n#include "gtest/gtest.h"\n',
}


def run(tree, *args):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root, *args],
                              capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("in order", out)

    def test_planted_faults_fail(self):
        cases = [
            ("cross-deliverable", {"kiteport/bad.cc": '#include "kernova/pool.h"\n'},
             'kiteport/bad.cc:1: "kernova/pool.h" includes the internals of deliverable kernova'),
            ("deliverable test", {"locen/tests/t.cc": '\n#include "kernova/pool.h"\n'},
             "locen/tests/t.cc:2:"),
            ("platform on a module", {"platform/bad.cc": '#include "velcona/a.h"\n'},
             "platform/bad.cc:1:"),
            ("platform on outside", {"outside/tonecast/t.h": "",
                                     "platform/bad.cc": '#include "outside/tonecast/t.h"\n'},
             'platform/bad.cc:1: "outside/tonecast/t.h" platform/ includes outside/'),
            ("outside on a module", {"outside/zerivud/tests/t.cc": '#include "velcona/b.h"\n'},
             "outside/zerivud/tests/t.cc:1:"),
            ("a public header on a module", {"include/kernova/bad.h": '#include "kernova/pool.h"\n'},
             "include/kernova/bad.h:1:"),
            ("another tool on the shared constant",
             {"tools/nat-rig/rig.cc": '#include "velcona/traversal_name.h"\n'}, "tools/nat-rig/rig.cc:1:"),
            ("the traversal server beyond its one header",
             {"tools/traversal_server/more.cc": '#include "velcona/a.h"\n'},
             "tools/traversal_server/more.cc:1:"),
            ("ring of three", {"velcona/b.cc": '#include "velcona/c.h"\n',
                               "velcona/c.cc": '#include "velcona/a.h"\n',
                               "velcona/a.cc": '#include "velcona/b.h"\n'},
             "include cycle in velcona/: velcona/a -> velcona/b -> velcona/c -> velcona/a"),
            ("ring of three through headers", {"platform/x.h": '#include "platform/y.h"\n',
                                               "platform/y.h": '#include "platform/z.h"\n',
                                               "platform/z.h": '#include "platform/x.h"\n'},
             "include cycle in platform/: platform/x -> platform/y -> platform/z -> platform/x"),
            ("ring of pairs that include each other",
             {"velcona/b.h": '#include "velcona/c.h"\n',
              "velcona/c.cc": '#include "a.h"\n#include "velcona/b.h"\n'},
             "include cycle in velcona/:"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                tree = dict(CLEAN)
                tree.update(files)
                code, out = run(tree)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertIn("1 finding(s)", out)

    def test_allowed_cycle_is_printed_and_other_findings_still_fail(self):
        ring = {"velcona/b.cc": '#include "velcona/c.h"\n', "velcona/c.cc": '#include "velcona/a.h"\n',
                "velcona/a.cc": '#include "velcona/b.h"\n'}
        tree = dict(CLEAN)
        tree.update(ring)
        code, out = run(tree, "--allow-cycle-in", "velcona")
        self.assertEqual(code, 0, out)
        self.assertIn("allowed for now: include cycle in velcona/", out)
        tree["kiteport/bad.cc"] = '#include "kernova/pool.h"\n'
        code, out = run(tree, "--allow-cycle-in", "velcona")
        self.assertEqual(code, 1, out)
        self.assertIn("kiteport/bad.cc:1:", out)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
