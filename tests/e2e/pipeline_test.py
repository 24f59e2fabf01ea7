#!/usr/bin/python3
"""The whole service as users run it: a relay replaying a capture on loopback,
the translator, and subscribers on its Unix socket. Checks that every event
arrives once and in order at every subscriber, that the counters of /metrics
agree with what the relay sent, and that the cursor file holds the last seq.

Usage: pipeline_test.py TRANSLATOR REPLAY CAPTURE
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import Cbor, FrameReader, read_capture, scrape, wait_for  # noqa: E402

TRANSLATOR, REPLAY, CAPTURE = sys.argv[1:4]
DEADLINE_SECS = 120


class Subscriber:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(DEADLINE_SECS)
        self.frames = FrameReader()
        self.payloads = []  # read and not yet asked for

    def read_events(self, count):
        while len(self.payloads) < count:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise AssertionError(f"socket closed after {len(self.payloads)} events")
            self.payloads += self.frames.feed(chunk)
        payloads, self.payloads = self.payloads[:count], self.payloads[count:]
        return payloads

    def close(self):
        self.sock.close()


class Pipeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.messages = read_capture(CAPTURE)
        cls.frames = []
        for m in cls.messages:
            c = Cbor(m)
            header = c.item()
            cls.frames.append((header, c.item()))

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
        self.dir.cleanup()

    def start(self, wanted):
        d = self.dir.name
        # The relay picks its port and is stopped until the subscribers are in
        # place, so nothing can be missed: the translator's connection waits
        # in its backlog meanwhile.
        self.relay_log = open(os.path.join(d, "relay.log"), "w+")
        relay = subprocess.Popen(
            [REPLAY, "--capture", CAPTURE, "--listen", "127.0.0.1:0",
             "--path", "/xrpc/stream", "--rate", "0"],
            stdout=subprocess.PIPE,
            stderr=self.relay_log,
        )
        self.procs.append(relay)
        line = relay.stdout.readline().decode()
        relay.stdout.close()
        self.assertTrue(line.startswith("listening "), line)
        relay_url = line.split(" url=", 1)[1].strip()
        relay.send_signal(signal.SIGSTOP)
        self.addCleanup(relay.send_signal, signal.SIGCONT)
        self.socket_path = os.path.join(d, "events.sock")
        self.cursor_path = os.path.join(d, "state", "cursor")
        with open(os.path.join(d, "config.toml"), "w") as f:
            f.write(
                f"""
[logging]
level = "info"
format = "json"
[translator]
upstream_url = "{relay_url}"
cursor_path = "{self.cursor_path}"
ipc_socket_path = "{self.socket_path}"
cursor_flush_secs = 0
reconnect_min_delay_ms = 50
reconnect_max_delay_ms = 200
wanted_collections = {json.dumps(wanted)}
[translator.metrics]
bind = "127.0.0.1:0"
"""
            )
        self.translator_log = open(os.path.join(d, "translator.log"), "w+")
        self.translator = subprocess.Popen(
            [TRANSLATOR, "--config", os.path.join(d, "config.toml")],
            stdout=self.translator_log,
            stderr=subprocess.STDOUT,
        )
        self.procs.append(self.translator)
        wait_for(lambda: os.path.exists(self.socket_path), "the IPC socket")
        self.subscribers = [Subscriber(self.socket_path) for _ in range(2)]
        # Only the events published after the translator accepted a subscriber reach it.
        wait_for(lambda: len(self.logged("IPC subscriber connected")) == 2, "the subscribers accepted")
        relay.send_signal(signal.SIGCONT)
        # The system picked the metrics port; the translator logs the address it bound.
        wait_for(lambda: self.logged("metrics endpoint bound"), "the metrics address")
        self.metrics_port = int(
            self.logged("metrics endpoint bound")[0]["fields"]["addr"].rsplit(":", 1)[1])

    def logged(self, message):
        """The translator's log records with this message."""
        out = []
        with open(self.translator_log.name) as f:
            for line in f:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue  # a line still being written
                if record.get("fields", {}).get("message") == message:
                    out.append(record)
        return out

    def expected_events(self, wanted):
        want = []
        for header, body in self.frames:
            t = header.get("t")
            if t == "#commit":
                for op in body["ops"]:
                    collection = op["path"].split("/", 1)[0]
                    if not wanted or collection in wanted:
                        want.append(("commit", body["repo"], op["action"], op["path"]))
            elif t in ("#identity", "#account"):
                want.append((t[1:], body["did"], None, None))
        return want

    def check_run(self, wanted):
        self.start(wanted)
        want = self.expected_events(wanted)
        received = [s.read_events(len(want)) for s in self.subscribers]
        self.assertEqual(received[0], received[1], "subscribers saw different frames")
        got = []
        for payload in received[0]:
            e = json.loads(payload)
            self.assertEqual(list(e)[:3], ["did", "time_us", "kind"])
            if e["kind"] == "commit":
                c = e["commit"]
                got.append(("commit", e["did"], c["operation"], f'{c["collection"]}/{c["rkey"]}'))
                self.assertEqual("record" in c, c["operation"] != "delete")
            else:
                got.append((e["kind"], e["did"], None, None))
        self.assertEqual(got, want)

        last_seq = [b["seq"] for _, b in self.frames if "seq" in b][-1]
        # After the relay closes, the translator flushes the cursor and reconnects from it.
        wait_for(lambda: "cursor=%d" % last_seq in open(self.relay_log.name).read(),
                 "a reconnect carrying the last seq")
        with open(self.cursor_path) as f:
            self.assertEqual(f.read(), f"{last_seq}\n")

        m = scrape(self.metrics_port)
        kinds = {}
        for header, _ in self.frames:
            label = {"#commit": "commit", "#identity": "identity", "#account": "account",
                     "#sync": "sync", "#info": "info"}.get(header.get("t"), "unknown")
            kinds[label] = kinds.get(label, 0) + 1
        for label, n in kinds.items():
            self.assertEqual(
                m.get(f'kestrelix_translator_events_received_total{{frame_type="{label}"}}'), n, label)
        for kind in ("commit", "identity", "account"):
            n = sum(1 for w in want if w[0] == kind)
            self.assertEqual(m.get(f'kestrelix_translator_events_emitted_total{{kind="{kind}"}}'), n)
        all_commits = sum(len(b["ops"]) for h, b in self.frames if h.get("t") == "#commit")
        dropped = all_commits - sum(1 for w in want if w[0] == "commit")
        self.assertEqual(
            m.get('kestrelix_translator_events_dropped_total{reason="translator_filter"}'),
            dropped or None)
        self.assertEqual(m["kestrelix_translator_upstream_bytes_received_total"],
                         sum(len(x) for x in self.messages))
        self.assertEqual(m["kestrelix_translator_cursor_seq"], last_seq)
        self.assertFalse([k for k in m if k.startswith("kestrelix_translator_parse_errors_total")])
        self.assertGreaterEqual(
            m.get('kestrelix_translator_upstream_reconnects_total{cause="clean_eof"}', 0), 1)

        self.translator.send_signal(signal.SIGINT)
        self.assertEqual(self.translator.wait(timeout=10), 0)
        self.translator_log.seek(0)
        lines = [json.loads(line) for line in self.translator_log if line.strip()]
        self.assertEqual(lines[0]["fields"]["message"], "kestrelix-translator starting")
        # The run ends once, on SIGINT. The upstream task, reconnecting to the
        # finished relay meanwhile, may still log a line after that record.
        endings = [l["fields"]["message"] for l in lines if l["fields"]["message"] in (
            "SIGINT received, shutting down", "task returned Ok", "task exited with error",
            "task panicked or was cancelled")]
        self.assertEqual(endings, ["SIGINT received, shutting down"])
        for s in self.subscribers:
            s.close()

    def test_every_event_reaches_every_subscriber(self):
        self.check_run([])

    def test_wanted_collections_filter_commits(self):
        self.check_run(["app.example.feed.post", "app.example.graph.follow"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
