#!/usr/bin/python3
"""The subscribe socket through the built service: a relay replaying the
bundled capture, the translator, one subscriber on the events socket as the
reference, and subscribers on the subscribe socket with different requests.
Each must receive exactly the events its request passes, derived here from the
reference stream, in order and as the same bytes, across a filter replacement
and a relay restart. Then bad requests, one per row of a table, each refused
with its reason through the real socket, counted, and logged at debug.

Usage: subscribe_test.py TRANSLATOR REPLAY CAPTURE
"""

import collections
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

TRANSLATOR, REPLAY, CAPTURE = sys.argv[1:4]
DEADLINE_SECS = 60


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


class Client:
    """A connection to either socket, reading whole frames."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(DEADLINE_SECS)
        self.buf = b""

    def request(self, value):
        self.send(frame(json.dumps(value).encode() if not isinstance(value, bytes) else value))

    def send(self, data):
        self.sock.sendall(data)

    def read(self):
        """The next payload, or None when the connection ends."""
        while True:
            if len(self.buf) >= 4:
                (n,) = struct.unpack_from("<I", self.buf)
                if len(self.buf) >= 4 + n:
                    payload, self.buf = self.buf[4 : 4 + n], self.buf[4 + n :]
                    return payload
            try:
                chunk = self.sock.recv(1 << 16)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk

    def read_n(self, count):
        out = []
        while len(out) < count:
            payload = self.read()
            if payload is None:
                raise AssertionError(f"closed after {len(out)} of {count} frames")
            out.append(payload)
        return out

    def nothing_more(self, wait=0.5):
        """True when no frame arrives within `wait` seconds."""
        self.sock.settimeout(wait)
        try:
            return self.read() is None
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(DEADLINE_SECS)

    def close(self):
        self.sock.close()


def passes(request, event):
    """The request's rules, written from the documentation."""
    if "kinds" in request and event["kind"] not in request["kinds"]:
        return False
    if "dids" in request and event["did"] not in request["dids"]:
        return False
    if event["kind"] == "commit" and "collections" in request:
        name = event["commit"]["collection"]
        for entry in request["collections"]:
            if entry.endswith(".*") and len(entry) >= 2:
                if name.startswith(entry[:-1]) and len(name) > len(entry) - 1:
                    return True
            elif name == entry:
                return True
        return False
    return True


class Service:
    def __init__(self, workdir, relay_args, settings):
        self.dir = workdir
        self.relay = None
        self.start_relay(relay_args, "127.0.0.1:0")
        self.relay.pause()
        self.subscribe_path = os.path.join(workdir, "subscribe.sock")
        table = {"subscribe_socket_path": self.subscribe_path}
        table.update(settings)
        os.environ["KESTRELIX_LOG"] = "info,kestrelix_translator::subscribe=debug"
        self.translator = harness.Translator(TRANSLATOR, workdir, self.relay.url, table)
        harness.wait_for(lambda: self.translator.logged("subscribe socket listening",
                                                        since_start=True),
                         "the subscribe socket")

    def start_relay(self, args, listen):
        log = open(os.path.join(self.dir, "relay.log"), "a")
        proc = subprocess.Popen([REPLAY, "--listen", listen, "--path", "/xrpc/stream"] + args,
                                stdout=subprocess.PIPE, stderr=log)
        line = proc.stdout.readline().decode()
        assert line.startswith("listening "), line
        relay = type("RelayProc", (), {})()
        relay.proc, relay.url, relay.log = proc, line.split(" url=", 1)[1].strip(), log
        relay.port = line.split("port=", 1)[1].split()[0]
        relay.pause = lambda: proc.send_signal(signal.SIGSTOP)
        relay.resume = lambda: proc.send_signal(signal.SIGCONT)
        self.relay = relay

    def stop_relay(self):
        self.relay.proc.send_signal(signal.SIGCONT)
        self.relay.proc.send_signal(signal.SIGINT)
        self.relay.proc.wait(timeout=10)
        self.relay.proc.stdout.close()
        self.relay.log.close()

    def stop(self):
        self.translator.stop()
        if self.relay.proc.poll() is None:
            self.stop_relay()


class Subscriptions(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def connect(self, path):
        client = Client(path)
        self.addCleanup(client.close)
        return client

    def capture_facts(self):
        """The capture's messages, the events they make, and its busiest DIDs."""
        messages = harness.read_capture(CAPTURE)
        dids, events = collections.Counter(), 0
        for m in messages:
            c = harness.Cbor(m)
            header, body = c.item(), c.item()
            if header.get("t") == "#commit":
                dids[body["repo"]] += 1
                events += len(body["ops"])
            elif header.get("t") in ("#identity", "#account"):
                dids[body["did"]] += 1
                events += 1
        return len(messages), events, [d for d, _ in dids.most_common(3)]

    def test_each_subscriber_gets_what_its_request_passes(self):
        message_count, event_count, top_dids = self.capture_facts()
        service = Service(self.tmp.name, ["--capture", CAPTURE, "--rate", "0", "--hold"], {})
        self.addCleanup(service.stop)
        reference = self.connect(service.translator.socket_path)
        requests = {
            "post": {"collections": ["app.example.feed.post"]},
            "graph": {"collections": ["app.example.graph.*"], "kinds": ["commit"]},
            "people": {"dids": top_dids},
            "everything": {},
            "no commits": {"collections": []},
            "mixed": {"collections": ["app.example.feed.*", "com.example.game.score"],
                      "dids": top_dids[:2], "kinds": ["commit", "account"]},
        }
        clients = {}
        for name, request in requests.items():
            clients[name] = self.connect(service.subscribe_path)
            clients[name].request(request)
        for name, client in clients.items():
            self.assertEqual(json.loads(client.read()), {"control": "accepted", "request": 1}, name)
        harness.wait_for(lambda: len(service.translator.logged("IPC subscriber connected")) == 1,
                         "the reference subscriber accepted")
        service.relay.resume()

        # The first pass: everything the relay sent, once.
        events = reference.read_n(event_count)
        first = {name: [p for p in events if passes(requests[name], json.loads(p))]
                 for name in requests}
        for name, client in clients.items():
            self.assertEqual(client.read_n(len(first[name])), first[name], name)
            self.assertTrue(client.nothing_more(), name)

        # A replacement takes effect between the passes.
        requests["graph"] = {"kinds": ["identity", "account"]}
        clients["graph"].request(requests["graph"])
        self.assertEqual(json.loads(clients["graph"].read()), {"control": "accepted", "request": 2})

        # The relay restarts on the same port and sends the capture again, with later seqs.
        port = service.relay.port
        service.stop_relay()
        service.start_relay(["--capture", CAPTURE, "--rate", "0", "--loop", "--hold",
                             "--count", str(message_count)], f"127.0.0.1:{port}")
        second = reference.read_n(event_count)
        self.assertTrue(reference.nothing_more())
        for name, client in clients.items():
            want = [p for p in second if passes(requests[name], json.loads(p))]
            self.assertEqual(client.read_n(len(want)), want, name)
            self.assertTrue(client.nothing_more(), name)

        metrics = service.translator.scrape()
        sent = sum(len([p for p in first[n]]) for n in requests)
        self.assertGreaterEqual(metrics["kestrelix_translator_subscribe_events_sent_total"][0][1], sent)
        self.assertEqual(metrics["kestrelix_translator_subscribe_subscribers"][0][1], len(clients))
        self.assertEqual(metrics["kestrelix_translator_subscribe_requests_accepted_total"][0][1],
                         len(clients) + 1)

    def test_bad_requests_are_refused_with_their_reason(self):
        service = Service(self.tmp.name, ["--capture", CAPTURE, "--rate", "0", "--hold"],
                          {"subscribe_max_connections": 4})
        self.addCleanup(service.stop)
        many = json.dumps({"dids": [f"did:example:{i}" for i in range(100001)]}).encode()
        cases = [
            ("not JSON", frame(b"{"), "invalid_json", None),
            ("not UTF-8", frame(b'{"dids":["\xff"]}'), "invalid_json", None),
            ("an empty frame", frame(b""), "invalid_json", None),
            ("not an object", frame(b"[]"), "not_object", None),
            ("an unknown member", frame(b'{"cursor":1}'), "unknown_member", "cursor"),
            ("a start without an event log", frame(b'{"since":1}'), "no_event_log", "since"),
            ("a member twice", frame(b'{"kinds":[],"kinds":[]}'), "duplicate_member", "kinds"),
            ("a wrong type", frame(b'{"dids":"did:x"}'), "invalid_type", "dids"),
            ("an unknown kind", frame(b'{"kinds":["sync"]}'), "invalid_value", "kinds"),
            ("too many DIDs", frame(many), "too_many_entries", "dids"),
            ("too large", struct.pack("<I", 4194305), "too_large", None),
            ("a flood of requests", frame(b"{}") * 12, "too_many_requests", None),
        ]
        for what, data, reason, member in cases:
            with self.subTest(what):
                client = self.connect(service.subscribe_path)
                client.send(data)
                answers = []
                while True:
                    payload = client.read()
                    if payload is None:
                        break
                    answers.append(json.loads(payload))
                refusal = answers[-1]
                self.assertEqual(refusal["control"], "refused")
                self.assertEqual(refusal["reason"], reason)
                self.assertEqual(refusal.get("member"), member)
                self.assertTrue(refusal["message"])
                # Only accepted answers come before a refusal.
                self.assertTrue(all(a == {"control": "accepted", "request": i + 1}
                                    for i, a in enumerate(answers[:-1])), answers)
                client.close()

        # The connection cap: four held open, the fifth refused at once.
        held = [self.connect(service.subscribe_path) for _ in range(4)]
        for client in held:
            client.request({})
            self.assertEqual(json.loads(client.read())["control"], "accepted")
        extra = self.connect(service.subscribe_path)
        self.assertEqual(json.loads(extra.read())["reason"], "too_many_subscribers")
        self.assertIsNone(extra.read())
        for client in held:
            client.close()

        # Silence, or half a frame then silence: refused after 10 s, each
        # without holding up a subscriber that asked properly meanwhile.
        harness.wait_for(lambda: service.translator.scrape()
                         ["kestrelix_translator_subscribe_subscribers"][0][1] == 0,
                         "the held connections gone")
        silent, half = self.connect(service.subscribe_path), self.connect(service.subscribe_path)
        half.send(frame(b"{}")[:3])
        started = time.monotonic()
        quick = self.connect(service.subscribe_path)
        quick.request({"kinds": ["account"]})
        self.assertEqual(json.loads(quick.read())["control"], "accepted")
        for client in (silent, half):
            refusal = json.loads(client.read())
            self.assertEqual(refusal["reason"], "timeout")
            self.assertIsNone(client.read())
        self.assertGreaterEqual(time.monotonic() - started, 9)

        metrics = service.translator.scrape()
        refused = {labels["reason"]: value for labels, value in
                   metrics["kestrelix_translator_subscribe_requests_refused_total"]}
        expected = collections.Counter(reason for _, _, reason, _ in cases)
        expected.update(["too_many_subscribers", "timeout", "timeout"])
        for reason in ("invalid_json", "not_object", "unknown_member", "duplicate_member",
                       "invalid_type", "invalid_value", "too_many_entries", "too_large",
                       "timeout", "too_many_requests", "too_many_subscribers", "busy",
                       "no_event_log"):
            self.assertEqual(refused.get(reason), expected.get(reason, 0), reason)
        logged = service.translator.logged("subscription refused")
        self.assertEqual(collections.Counter(r["reason"] for r in logged), expected)
        self.assertIn({"reason": "unknown_member", "member": "cursor"},
                      [{"reason": r["reason"], "member": r["member"]} for r in logged])

    def test_the_events_socket_path_is_refused_at_start(self):
        d = self.tmp.name
        events = os.path.join(d, "events.sock")
        for subscribe_path in (events, os.path.join(d, "sub", "..", "events.sock")):
            os.makedirs(os.path.join(d, "sub"), exist_ok=True)
            config = os.path.join(d, "same.toml")
            with open(config, "w") as f:
                f.write(f"""[translator]
upstream_url = "ws://127.0.0.1:9/xrpc/stream"
cursor_path = "{os.path.join(d, 'cursor')}"
ipc_socket_path = "{events}"
subscribe_socket_path = "{subscribe_path}"
""")
            run = subprocess.run([TRANSLATOR, "--config", config], capture_output=True, text=True,
                                 timeout=30)
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn("subscribe_socket_path and ipc_socket_path name the same socket",
                          run.stderr)

    def test_a_subscriber_that_never_reads_is_closed_after_its_refusal(self):
        service = Service(self.tmp.name, ["--capture", CAPTURE, "--rate", "0", "--hold"], {})
        self.addCleanup(service.stop)
        client = self.connect(service.subscribe_path)
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.request({})
        service.relay.resume()  # events fill its socket: it never reads
        time.sleep(1)
        client.send(frame(b"{}") * 20)
        harness.wait_for(lambda: service.translator.scrape()
                         ["kestrelix_translator_subscribe_subscribers"][0][1] == 0,
                         "the connection closed", timeout=30)
        refused = {labels["reason"]: value for labels, value in service.translator.scrape()
                   ["kestrelix_translator_subscribe_requests_refused_total"]}
        self.assertEqual(refused["too_many_requests"], 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
