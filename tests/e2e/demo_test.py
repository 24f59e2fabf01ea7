#!/usr/bin/python3
"""The README's first command as a new user runs it: scripts/run.sh starts a
local relay, the translator and a tap, prints metrics, and stops by itself.
Checks that events reach the tap and that the metrics line shows them.

Usage: demo_test.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR, BUILD_DIR = sys.argv[1:3]


class Demo(unittest.TestCase):
    def test_events_reach_the_tap(self):
        with tempfile.TemporaryDirectory() as work:
            env = dict(
                os.environ,
                # Metrics lines at 5 s and 10 s: the second shows events
                # even when a busy machine slows the start-up.
                KESTRELIX_DEMO_SECONDS="12",
                KESTRELIX_DEMO_DIR=work,
                KESTRELIX_BUILD_DIR=BUILD_DIR,
            )
            run = subprocess.run(
                ["bash", os.path.join(SOURCE_DIR, "scripts", "run.sh")],
                cwd=SOURCE_DIR,
                env=env,
                capture_output=True,
                text=True,
                timeout=120,
            )
            self.assertEqual(run.returncode, 0, run.stderr)
            events = [
                line
                for line in run.stdout.splitlines()
                if re.match(r"^\S+ (commit|identity|account) .*did:", line)
            ]
            self.assertGreater(len(events), 10, run.stdout[-2000:])
            counts = [int(n) for n in re.findall(r"^\[metrics\] connected=1 events=(\d+)", run.stderr, re.M)]
            self.assertTrue(counts and counts[-1] > 0, run.stderr)
            self.assertIn(f"stopped; state and logs are in {work}", run.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
