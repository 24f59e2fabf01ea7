#!/usr/bin/python3
"""kestrelix-tap on the real service's subscribe socket. The relay replays the
bundled capture to the built translator while two taps read it: one on the
events socket, printing everything, and one on the subscribe socket asking for
a collection prefix and a set of DIDs. The second must print exactly the
events of the first that the filter takes, as the same bytes and in the same
order. A tap whose request names more collections than a request may is
refused: it says why on standard error and exits with status 3.

Usage: tap_subscribe_test.py TRANSLATOR REPLAY TAP CAPTURE
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

TRANSLATOR, REPLAY, TAP, CAPTURE = sys.argv[1:5]

# The tap's exit status when the service refuses its request.
EXIT_REFUSED = 3


class Tap:
    """One kestrelix-tap process, its output in files of the working directory."""

    def __init__(self, args, workdir, name):
        self.out_path = os.path.join(workdir, f"{name}.out")
        self.err_path = os.path.join(workdir, f"{name}.err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([TAP] + args, stdout=out, stderr=err)

    def lines(self):
        """The whole lines written so far: one the tap is still writing is left out."""
        with open(self.out_path, "rb") as f:
            written = f.read()
        return written[:written.rfind(b"\n") + 1].decode().splitlines()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.proc.wait(timeout=10)


class TapSubscribeSocket(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        workdir = self.dir.name
        self.relay = harness.Relay(REPLAY, workdir, ["--capture", CAPTURE, "--rate", "0",
                                                     "--hold"])
        self.addCleanup(self.relay.stop)
        # Only what is published while a tap is connected reaches it.
        self.relay.pause()
        self.subscribe_path = os.path.join(workdir, "subscribe.sock")
        self.translator = harness.Translator(TRANSLATOR, workdir, self.relay.url,
                                             settings={"broadcast_buffer": 65536,
                                                       "subscribe_socket_path":
                                                           self.subscribe_path})
        self.addCleanup(self.translator.stop)
        harness.wait_for(lambda: os.path.exists(self.subscribe_path), "the subscribe socket")

    def tap(self, args, name):
        tap = Tap(args, self.dir.name, name)
        self.addCleanup(tap.stop)
        return tap

    def test_prints_what_the_filter_takes_from_the_whole_stream(self):
        lines = [line for m in harness.read_capture(CAPTURE) for line in harness.event_lines(m)]
        # Every fifth account of the capture.
        dids = sorted({line.split()[3] if line.startswith("commit ") else line.split()[1]
                       for line in lines})[::5]
        prefix = "app.example.feed."
        everything = self.tap(["--socket", self.translator.socket_path], "everything")
        harness.wait_for(lambda: self.translator.logged("IPC subscriber connected"),
                         "the events socket's tap to connect")
        filtered = self.tap(["--subscribe-socket", self.subscribe_path, "--collection",
                             prefix + "*"] + [arg for d in dids for arg in ("--did", d)],
                            "filtered")
        harness.wait_for(lambda: "request 1 accepted" in filtered.stderr(),
                         lambda: "the request to be accepted\n" + filtered.stderr())
        self.relay.resume()
        harness.wait_for(lambda: len(everything.lines()) >= len(lines),
                         lambda: f"all {len(lines)} events\n{everything.stderr()}")
        # Stopping the service ends both taps once they have read all it sent.
        self.assertEqual(self.translator.stop(), 0)
        self.assertEqual(everything.proc.wait(timeout=30), 0, everything.stderr())
        self.assertEqual(filtered.proc.wait(timeout=30), 0, filtered.stderr())

        chosen = set(dids)

        def passes(line):
            event = json.loads(line)
            return event["did"] in chosen and (
                event["kind"] != "commit" or event["commit"]["collection"].startswith(prefix))

        expected = [line for line in everything.lines() if passes(line)]
        # The filter keeps commits and identity or account events, and leaves
        # out commits of chosen accounts.
        kinds = {json.loads(line)["kind"] for line in expected}
        self.assertIn("commit", kinds)
        self.assertTrue(kinds - {"commit"})
        self.assertTrue(any(json.loads(line)["did"] in chosen and not passes(line)
                            for line in everything.lines()))
        self.assertEqual(filtered.lines(), expected)
        self.assertIn(f"{len(expected)} events received, {len(expected)} printed",
                      filtered.stderr())
        self.assertNotIn("lagged", filtered.stderr())

    def test_a_refused_request_ends_with_the_reason(self):
        # Distinct names: repeated ones would count once.
        too_many = [arg for i in range(10001) for arg in ("--collection", f"app.example.c{i}")]
        tap = self.tap(["--subscribe-socket", self.subscribe_path] + too_many, "refused")
        self.assertEqual(tap.proc.wait(timeout=30), EXIT_REFUSED, tap.stderr())
        self.assertEqual(tap.lines(), [])
        stderr = tap.stderr()
        self.assertIn("kestrelix-tap: request 1 refused: too_many_entries (member collections): ",
                      stderr)
        self.assertIn("; the service refused the request", stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
