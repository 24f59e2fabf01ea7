#!/usr/bin/python3
"""The event log through the built service: the replay relay looping the
bundled capture, a reference translator that is never stopped, and a second
one with the log on that is SIGKILLed again and again while the tap follows it
with the token it printed last. In the end the tap's events equal, time_us
aside, the reference's, with no gap and no duplicate. Then a torn tail, a
subscriber that falls behind the bus and catches up from the log, retention at
its size and age limits, a full disk, and the start-up errors.

Usage: event_log_test.py TRANSLATOR REPLAY TAP CAPTURE
"""

import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

TRANSLATOR, REPLAY, TAP, CAPTURE = sys.argv[1:5]


def without_time(payload):
    event = json.loads(payload)
    event.pop("time_us", None)
    return event


def appended(translator):
    return translator.scrape()["kestrelix_translator_event_log_appended_messages_total"][0][1]


class Collector(harness.SubscriberThread):
    """Every payload of a socket, kept in order; on the subscribe socket it
    sends `request` first."""

    def __init__(self, path, request=None):
        super().__init__(path)
        self.payloads = []
        self.last = time.monotonic()
        if request is not None:
            body = json.dumps(request).encode()
            self.sock.sendall(struct.pack("<I", len(body)) + body)
        self.start()

    def on_payload(self, payload):
        self.payloads.append(payload)
        self.last = time.monotonic()

    def nothing_for(self, secs):
        return time.monotonic() - self.last > secs

    def events(self):
        return [p for p in list(self.payloads) if b'"control"' not in p[:12]]

    def controls(self):
        return [json.loads(p) for p in list(self.payloads) if b'"control"' in p[:12]]


class Tap:
    """kestrelix-tap on the subscribe socket, its events in a file."""

    def __init__(self, workdir, path, n, start_args):
        self.out_path = os.path.join(workdir, f"tap-{n}.out")
        self.err_path = os.path.join(workdir, f"tap-{n}.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([TAP, "--subscribe-socket", path] + start_args,
                                         stdout=out, stderr=err)

    def finish(self, timeout=30):
        """Waits for the tap's end and returns its events and the token it printed."""
        self.proc.wait(timeout=timeout)
        with open(self.err_path) as f:
            err = f.read().splitlines()
        with open(self.out_path, "rb") as f:
            events = f.read().splitlines()
        token = err[-1][len("resume "):] if err and err[-1].startswith("resume ") else None
        return events, token, err


class EventLogTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name

    def relay(self, args):
        relay = harness.Relay(REPLAY, self.dir, ["--capture", CAPTURE] + args)
        self.addCleanup(relay.stop)
        return relay

    def translator(self, relay, name, log=None, settings=None, nats=None):
        table = {"subscribe_socket_path": os.path.join(self.dir, f"{name}-subscribe.sock")}
        table.update(settings or {})
        extra = None
        if log is not None:
            extra = "".join(f"{k} = {json.dumps(v)}\n" for k, v in log.items())
        translator = harness.Translator(TRANSLATOR, self.dir, relay.url, table, name=name,
                                        tables={"translator.event_log": extra} if extra else None,
                                        nats=nats)
        self.addCleanup(translator.stop)
        self.wait_subscribe(translator)
        return translator

    @staticmethod
    def wait_subscribe(translator):
        harness.wait_for(lambda: translator.logged("subscribe socket listening", since_start=True),
                         "the subscribe socket")

    def test_sigkilled_twenty_times_the_tap_gets_every_event_once(self):
        relay = self.relay(["--loop", "--rate", "600"])
        # The service never killed: everything it logged, from the start.
        reference = self.translator(relay, "reference", {"path": os.path.join(self.dir, "ref")})
        expected = Collector(os.path.join(self.dir, "reference-subscribe.sock"), {"since": 0})
        self.addCleanup(expected.close)
        log_dir = os.path.join(self.dir, "log")
        killed = self.translator(relay, "killed", {"path": log_dir, "segment_bytes": 262144})
        subscribe = os.path.join(self.dir, "killed-subscribe.sock")
        rng = random.Random(7)
        got, start, torn = [], ["--since", "0"], 0
        for n in range(21):
            tap = Tap(self.dir, subscribe, n, start)
            if n == 20:
                time.sleep(1.0)
                tap.proc.send_signal(signal.SIGINT)
            else:
                time.sleep(rng.uniform(0.2, 1.2))
                killed.proc.kill()
                killed.proc.wait(timeout=10)
            events, token, err = tap.finish()
            self.assertIsNotNone(token, err)
            got += events
            start = ["--resume", token]
            if n == 10:
                # A torn tail: half a record at the end of the newest segment.
                newest = sorted(f for f in os.listdir(log_dir) if f.endswith(".seg"))[-1]
                with open(os.path.join(log_dir, newest), "ab") as f:
                    f.write(b"\x40\x00\x00\x00torn")
                torn = 8
            if n < 20:
                killed.start()
                self.wait_subscribe(killed)
            if n == 10:
                self.assertEqual(killed.scrape()
                                 ["kestrelix_translator_event_log_torn_bytes_total"][0][1], torn)
        self.assertGreater(len(got), 2000)
        harness.wait_for(lambda: len(expected.events()) >= len(got), "the reference to catch up")
        want = [without_time(p) for p in expected.events()[: len(got)]]
        have = [without_time(p) for p in got]
        for i, (a, b) in enumerate(zip(have, want)):
            self.assertEqual(a, b, f"event {i} of {len(got)}")
        times = [json.loads(p)["time_us"] for p in got]
        self.assertEqual(times, sorted(times))
        # A kill inside a write may tear a tail too; the one made here is among them.
        cut = killed.logged("event log tail cut back to its last whole message")
        self.assertIn(torn, [r["torn_bytes"] for r in cut])

    def nats_server(self):
        nats = harness.NatsServer(self.dir)
        self.addCleanup(nats.stop)

        def stream(name, extra=""):
            return (f'url = "{nats.url}"\nstream = "{name}"\nsubject_prefix = "{name.lower()}"\n'
                    + extra)
        return nats, stream

    def assert_streams_agree(self, nats, reference, stream):
        """Once the relay is paused: `stream` holds every event `reference`
        holds, from its first to the last both have, each once."""
        counts = []

        def settled():
            counts.append((len(nats.stream_messages(reference)),
                           len(nats.stream_messages(stream))))
            return len(counts) > 3 and counts[-1] == counts[-2] == counts[-3]

        harness.wait_for(settled, "both streams to settle", timeout=60)
        ref = {m["id"]: m for m in nats.stream_messages(reference)}
        got = nats.stream_messages(stream)
        ids = [m["id"] for m in got]
        self.assertEqual(len(ids), len(set(ids)), "an event stored twice")
        self.assertGreater(len(ids), 1000)
        seqs = [int(i.split("-")[0]) for i in ids]
        first, last = min(seqs), min(max(seqs), max(int(i.split("-")[0]) for i in ref))
        want = {i for i in ref if first <= int(i.split("-")[0]) <= last}
        have = {i for i, seq in zip(ids, seqs) if seq <= last}
        self.assertEqual(sorted(want - have), [], "events lost on the way to NATS")
        self.assertEqual(sorted(have - want), [])
        for m in got:
            if m["id"] in want:
                self.assertEqual(m["subject"].split(".", 1)[1],
                                 ref[m["id"]]["subject"].split(".", 1)[1])
                self.assertEqual(without_time(m["data"]), without_time(ref[m["id"]]["data"]))

    def test_the_nats_stream_across_sigkills_holds_every_event_once(self):
        nats, stream = self.nats_server()
        relay = self.relay(["--loop", "--rate", "600"])

        # Published from the bus by a service that is never stopped.
        self.translator(relay, "reference", nats=stream("REF"))
        killed = self.translator(relay, "killed", {"path": os.path.join(self.dir, "log")},
                                 nats=stream("KILLED"))
        rng = random.Random(11)
        for _ in range(8):
            time.sleep(rng.uniform(0.3, 1.5))
            killed.proc.kill()
            killed.proc.wait(timeout=10)
            killed.start()
            self.wait_subscribe(killed)
        time.sleep(1.0)
        relay.pause()
        self.assert_streams_agree(nats, "REF", "KILLED")

    def test_a_nats_outage_longer_than_the_backlog_loses_nothing(self):
        nats, stream = self.nats_server()
        relay = self.relay(["--loop", "--rate", "600"])
        self.translator(relay, "reference", nats=stream("REF"))
        service = self.translator(relay, "service", {"path": os.path.join(self.dir, "log")},
                                  nats=stream("LOGGED", "max_backlog = 100\n"))
        time.sleep(1.0)
        nats.pause()
        time.sleep(3.0)
        nats.resume()
        time.sleep(2.0)
        relay.pause()
        self.assert_streams_agree(nats, "REF", "LOGGED")
        metrics = service.scrape()
        self.assertGreater(metrics["kestrelix_translator_event_log_bytes_served_total"][0][1], 0)
        dropped = {labels.get("reason"): v for labels, v in
                   metrics["kestrelix_translator_events_dropped_total"]}
        self.assertEqual(dropped.get("nats_backlog", 0), 0)

    def test_a_subscriber_behind_the_bus_catches_up_from_the_log(self):
        relay = self.relay(["--loop", "--rate", "0", "--count", "6000", "--hold"])
        relay.pause()
        service = self.translator(relay, "service", {"path": os.path.join(self.dir, "log")},
                                  {"broadcast_buffer": 64})
        path = os.path.join(self.dir, "service-subscribe.sock")
        live = Collector(path, {})
        self.addCleanup(live.close)
        # A subscriber that takes nothing until the relay is done.
        slow = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(path)
        self.addCleanup(slow.close)
        body = b"{}"
        slow.sendall(struct.pack("<I", len(body)) + body)
        harness.wait_for(lambda: live.payloads, "the live subscriber's answer")
        relay.resume()
        harness.wait_for(lambda: appended(service) >= 6000, "the relay's messages", timeout=120)
        # What the service published, read back from its log.
        reference = Collector(path, {"since": 0})
        self.addCleanup(reference.close)
        harness.wait_for(lambda: reference.nothing_for(1), "the log read back")
        want = reference.events()
        self.assertGreater(len(want), 6000)
        reader = harness.FrameReader()
        payloads = []
        slow.settimeout(5)
        while True:
            try:
                chunk = slow.recv(1 << 20)
            except socket.timeout:
                break
            if not chunk:
                break
            payloads += reader.feed(chunk)
        self.assertEqual(json.loads(payloads[0]), {"control": "accepted", "request": 1})
        self.assertEqual(payloads[1:], want)
        harness.wait_for(lambda: len(live.events()) >= len(want), "the live one")
        self.assertEqual(live.events(), want)
        self.assertEqual(live.controls(), [{"control": "accepted", "request": 1}])
        metrics = service.scrape()
        self.assertGreater(metrics["kestrelix_translator_event_log_bytes_served_total"][0][1],
                           4 << 20)
        # Every reader of the log is done with it.
        self.assertEqual(metrics["kestrelix_translator_subscribe_history_readers"][0][1], 0)
        # SIGINT with subscribers connected and the log open: a clean stop.
        self.assertEqual(service.stop(), 0)

    def test_retention_at_its_size_and_age_limits(self):
        relay = self.relay(["--loop", "--rate", "0", "--count", "4000", "--hold"])
        relay.pause()
        log_dir = os.path.join(self.dir, "log")
        service = self.translator(relay, "service", {"path": log_dir, "segment_bytes": 65536,
                                                     "max_bytes": 400000})
        reference = Collector(service.socket_path)
        self.addCleanup(reference.close)
        harness.wait_for(lambda: len(service.logged("IPC subscriber connected")) == 1,
                         "the reference subscriber")
        relay.resume()
        harness.wait_for(lambda: appended(service) >= 4000, "the relay's messages", timeout=120)
        sizes = [os.path.getsize(os.path.join(log_dir, f)) for f in os.listdir(log_dir)
                 if f.endswith(".seg")]
        self.assertLessEqual(sum(sizes), 400000 + 65536 + 8192)
        self.assertGreater(len(sizes), 2)
        metrics = service.scrape()
        self.assertEqual(metrics["kestrelix_translator_event_log_segments"][0][1], len(sizes))
        # From the start: a gap notice first, then the newest events, the same bytes.
        history = Collector(os.path.join(self.dir, "service-subscribe.sock"), {"since": 0})
        self.addCleanup(history.close)
        harness.wait_for(lambda: history.payloads and len(history.events()) > 100
                         and history.nothing_for(0.5), "the history")
        controls = history.controls()
        self.assertEqual(controls[0], {"control": "accepted", "request": 1})
        self.assertEqual(controls[1]["control"], "gap")
        self.assertEqual(controls[1]["after_us"], 0)
        events = history.events()
        self.assertEqual(events, reference.events()[-len(events):])
        self.assertLessEqual(controls[1]["before_us"], json.loads(events[0])["time_us"])

    def test_retention_by_age(self):
        relay = self.relay(["--loop", "--rate", "200"])
        log_dir = os.path.join(self.dir, "log")
        service = self.translator(relay, "service", {"path": log_dir, "segment_bytes": 65536,
                                                     "max_age_secs": 2})
        harness.wait_for(lambda: service.scrape()["kestrelix_translator_event_log_segments"]
                         [0][1] >= 3, "a few segments", timeout=60)
        time.sleep(4)
        oldest = service.scrape()["kestrelix_translator_event_log_oldest_time_seconds"][0][1]
        self.assertGreaterEqual(oldest, time.time() - 5)

    def test_a_full_disk_publishes_without_logging_and_records_the_gap(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        disk = os.path.join(self.dir, "disk")
        os.mkdir(disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", disk], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        # Most of the disk taken by something else, given back later.
        filler = os.path.join(disk, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (1 << 20))
        relay = self.relay(["--loop", "--rate", "400"])
        relay.pause()
        log_dir = os.path.join(disk, "log")
        service = self.translator(relay, "service", {"path": log_dir, "segment_bytes": 65536,
                                                     "max_bytes": 8 << 20})
        path = os.path.join(self.dir, "service-subscribe.sock")
        live = Collector(path, {})
        self.addCleanup(live.close)
        reference = Collector(service.socket_path)
        self.addCleanup(reference.close)
        harness.wait_for(lambda: live.payloads and service.logged("IPC subscriber connected"),
                         "both subscribers")
        relay.resume()
        harness.wait_for(lambda: service.scrape()
                         ["kestrelix_translator_event_log_write_errors_total"][0][1] > 0,
                         "the disk to fill", timeout=60)
        self.assertTrue(service.logged("event log write failed; publishing without logging"))
        # Room again: the log goes on, and the gap it recorded reaches a reader.
        os.remove(filler)
        harness.wait_for(lambda: service.logged("event log writing again"), "writing again",
                         timeout=30)
        history = Collector(path, {"since": 0})
        self.addCleanup(history.close)
        harness.wait_for(lambda: len(history.controls()) >= 2, "the gap notice", timeout=30)
        # The log never lost its oldest: the one gap is the disk's.
        controls = history.controls()
        self.assertEqual([c["control"] for c in controls[:2]], ["accepted", "gap"], controls)
        self.assertGreater(controls[1]["before_us"], controls[1]["after_us"])
        time.sleep(1)
        harness.wait_for(lambda: len(live.events()) == len(reference.events()), "the live one")
        self.assertEqual(live.events(), reference.events()[: len(live.events())])
        self.assertEqual(live.controls(), [{"control": "accepted", "request": 1}])

    def test_start_up_errors(self):
        relay = self.relay(["--rate", "10", "--hold"])
        log_dir = os.path.join(self.dir, "log")
        first = self.translator(relay, "first", {"path": log_dir})
        self.assertIsNone(first.proc.poll())
        cases = [("a second instance", None, "is in use by another process"),
                 ("another format", "kestrelix-event-log 3\n",
                  "has format kestrelix-event-log 3; this version reads kestrelix-event-log 2")]
        for what, format_text, message in cases:
            with self.subTest(what):
                if format_text is not None:
                    first.stop()
                    with open(os.path.join(log_dir, "FORMAT"), "w") as f:
                        f.write(format_text)
                config = os.path.join(self.dir, "second.toml")
                with open(first.config_path) as f:
                    text = f.read()
                with open(config, "w") as f:
                    f.write(text.replace("first.sock", "second.sock")
                            .replace("first-subscribe.sock", "second-subscribe.sock"))
                run = subprocess.run([TRANSLATOR, "--config", config], capture_output=True,
                                     text=True, timeout=30)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn("open the event log", run.stderr)
                self.assertIn(message, run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
