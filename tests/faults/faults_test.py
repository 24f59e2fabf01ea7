#!/usr/bin/python3
"""Faults around the running service, through the real binary: relays that
misbehave, crashes while the cursor is written, a full disk, subscribers that
misbehave and hostile frames at full speed. Each test checks what must
survive: the counters of /metrics, /health, the cursor file and what
subscribers received. Everything stays on loopback.

Usage: faults_test.py TRANSLATOR REPLAY CAPTURE
"""

import base64
import hashlib
import json
import os
import random
import re
import selectors
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import (  # noqa: E402
    Cbor,
    Raw,
    SubscriberThread,
    Tag,
    cbor,
    fd_count,
    metric_values,
    read_capture,
    rss_kib,
    translator_config,
    wait_for,
    write_capture,
)

TRANSLATOR, REPLAY, CAPTURE = sys.argv[1:4]
# Set by ctest for sanitizer builds, whose runtimes hold freed memory back
# (ASan's quarantine) and so need a wider bound on RSS.
SANITIZED = bool(os.environ.get("KESTRELIX_SANITIZE"))
RSS_SLACK_KIB = (512 if SANITIZED else 64) * 1024
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


# ---------------------------------------------------------------------------
# CBOR: a writer for the frames the fake relays send, and a reader of the
# capture's headers and top-level body members.


def capture_seqs(messages):
    seqs = []
    for m in messages:
        r = Cbor(m)
        r.item()
        body = r.item()
        if isinstance(body, dict) and isinstance(body.get("seq"), int):
            seqs.append(body["seq"])
    return seqs


def cid_of(block):
    return bytes([0x01, 0x71, 0x12, 0x20]) + hashlib.sha256(block).digest()


def link(cid):
    return Tag(42, b"\x00" + cid)


def uvarint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def car(blocks):
    """A CAR archive of raw record blocks, the first one as its root."""
    cids = [cid_of(b) for b in blocks]
    header = cbor({"version": 1, "roots": [link(cids[0])] if cids else []})
    out = uvarint(len(header)) + header
    for cid, block in zip(cids, blocks):
        out += uvarint(len(cid) + len(block)) + cid + block
    return out


def commit_frame(seq, record_block, path="app.example.feed.post/3kfault", blocks=None, cid=None):
    blocks = blocks if blocks is not None else car([record_block])
    op = {"action": "create", "path": path, "cid": link(cid or cid_of(record_block))}
    body = {"seq": seq, "repo": "did:example:fault", "rev": "3kfault", "time": "2026-01-01T00:00:00Z",
            "blocks": blocks, "ops": [op], "commit": link(cid_of(b"c")), "tooBig": False}
    return cbor({"op": 1, "t": "#commit"}) + cbor(body)


def identity_frame(seq):
    body = {"seq": seq, "did": f"did:example:n{seq}", "time": "2026-01-01T00:00:00Z"}
    return cbor({"op": 1, "t": "#identity"}) + cbor(body)


# ---------------------------------------------------------------------------
# Processes, HTTP and the Unix socket.


def read_text(path):
    with open(path) as f:
        return f.read()


class Service:
    """The translator under test, with its configuration, log and endpoints."""

    def __init__(self, workdir, upstream_url, cursor_path=None, flush_secs=0, min_ms=50,
                 max_ms=400, buffer=10000, env=None, name="translator"):
        self.dir = workdir
        self.socket_path = os.path.join(workdir, f"{name}.sock")
        self.cursor_path = cursor_path or os.path.join(workdir, "state", "cursor")
        self.min_ms, self.max_ms = min_ms, max_ms
        config = os.path.join(workdir, f"{name}.toml")
        with open(config, "w") as f:
            f.write(translator_config({
                "upstream_url": upstream_url,
                "cursor_path": self.cursor_path,
                "ipc_socket_path": self.socket_path,
                "cursor_flush_secs": flush_secs,
                "reconnect_min_delay_ms": min_ms,
                "reconnect_max_delay_ms": max_ms,
                "broadcast_buffer": buffer,
            }))
        self.log_path = os.path.join(workdir, f"{name}.log")
        self.log = open(self.log_path, "w")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([TRANSLATOR, "--config", config], stdout=self.log,
                                     stderr=subprocess.STDOUT, env=full_env)
        self.pid = self.proc.pid
        # The system picks the metrics port; the translator logs the address it bound.
        wait_for(lambda: self.logged("metrics endpoint bound"), "the metrics address", timeout=15)
        self.metrics_port = int(self.logged("metrics endpoint bound")[0]["fields"]["addr"]
                                .rsplit(":", 1)[1])
        wait_for(lambda: os.path.exists(self.socket_path) and self.health()[0] != 0,
                 "the translator's socket and HTTP endpoint", timeout=15)

    def alive(self):
        return self.proc.poll() is None

    def metrics(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=5) as r:
            return metric_values(r.read().decode())

    def metric(self, name, default=0):
        return self.metrics().get(name, default)

    def total(self, family):
        """The sum of every series of a labelled family."""
        return sum(v for k, v in self.metrics().items() if k.startswith(family + "{"))

    def health(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/health",
                                        timeout=5) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
        except OSError:
            return 0, ""

    def log_lines(self):
        out = []
        with open(self.log_path) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass  # a line still being written, or a sanitizer report
        return out

    def logged(self, message):
        return [l for l in self.log_lines() if l.get("fields", {}).get("message") == message]

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait(timeout=10)
        self.log.close()


class Replay:
    """kestrelix-replay with its log of clients and cursors, on the port it
    picks (and reports) or on a given one, to come back where it was."""

    def __init__(self, workdir, args, port=0, name="relay"):
        self.log_path = os.path.join(workdir, f"{name}.log")
        self.log = open(self.log_path, "a")
        self.proc = subprocess.Popen(
            [REPLAY, "--listen", f"127.0.0.1:{port}", "--path", "/xrpc/stream"] + args,
            stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"listening port=(\d+) url=(\S+)", line)
        if not m:
            raise AssertionError(f"kestrelix-replay did not start: {line!r}")
        self.port, self.url = int(m.group(1)), m.group(2)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def cursors(self):
        """The cursor of every client that connected, in order: None or an int."""
        return [None if c == "none" else int(c)
                for c in re.findall(r"connected to \S+ \(cursor (\S+)\)", self.text())]

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.log.close()


class Reader(SubscriberThread):
    """A subscriber that reads everything as fast as it can. Keeps the payloads
    unless told to count only."""

    def __init__(self, path, keep=True):
        super().__init__(path)
        self.keep, self.payloads = keep, []
        self.start()

    def on_payload(self, payload):
        if self.keep:
            self.payloads.append(payload)

    def events(self):
        return [json.loads(p) for p in list(self.payloads)]



# ---------------------------------------------------------------------------
# A relay written by hand, whose every connection runs a chosen behaviour.


def read_request(conn, limit=65536):
    """The request head, or what arrived before the peer stopped sending."""
    data = b""
    conn.settimeout(10)
    try:
        while b"\r\n\r\n" not in data and len(data) < limit:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def accept_upgrade(conn, request):
    key = re.search(rb"(?i)sec-websocket-key:\s*(\S+)", request).group(1)
    accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")


def ws_frame(payload, opcode=2, fin=True):
    n = len(payload)
    first = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        return first + bytes([n]) + payload
    if n < 65536:
        return first + b"\x7e" + struct.pack(">H", n) + payload
    return first + b"\x7f" + struct.pack(">Q", n) + payload


def ws_close(conn, code=1000):
    try:
        conn.sendall(ws_frame(struct.pack(">H", code), opcode=8))
        conn.settimeout(2)
        conn.recv(1024)  # the client's close reply
    except OSError:
        pass


def reset(conn):
    """Drops the connection with a TCP reset, as a crashed peer does."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def cursor_in(request):
    m = re.match(rb"GET \S*[?&]cursor=(-?\d+)", request)
    return int(m.group(1)) if m else None


class FakeRelay:
    """Accepts on loopback and hands each connection to `behaviour(conn, attempt)`
    on a thread of its own. Every accepted connection is an attempt: its time and,
    once a behaviour reads it, its request."""

    def __init__(self, behaviour, tls=None, gated=False):
        self.behaviour, self.tls = behaviour, tls
        # A gated relay answers nobody until the test opens the gate (once its
        # subscribers are in place).
        self.gate = threading.Event()
        if not gated:
            self.gate.set()
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.attempts, self.conns, self.lock = [], [], threading.Lock()
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            attempt = {"time": time.monotonic(), "request": None, "tls": None}
            with self.lock:
                self.attempts.append(attempt)
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn, attempt), daemon=True).start()

    def _serve(self, conn, attempt):
        self.gate.wait(30)
        try:
            if self.tls is not None:
                conn.settimeout(10)
                try:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                    attempt["tls"] = "established"
                except (ssl.SSLError, OSError) as e:
                    attempt["tls"] = f"failed: {e}"
                    return
                with self.lock:
                    self.conns.append(conn)
            self.behaviour(conn, attempt)
        except OSError:
            pass

    def count(self):
        with self.lock:
            return len(self.attempts)

    def close(self):
        self.running = False
        self.server.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass


def serve_identities(last, close=True):
    """A well-behaved relay: identity frames from after the cursor up to `last`,
    then a normal close (or an idle connection)."""

    def behaviour(conn, attempt):
        request = attempt["request"] = read_request(conn)
        accept_upgrade(conn, request)
        cursor = cursor_in(request)
        first = 1 if cursor is None else cursor + 1
        for seq in range(first, last + 1):
            conn.sendall(ws_frame(identity_frame(seq)))
        if close:
            ws_close(conn)
        else:
            conn.settimeout(None)
            while conn.recv(4096):
                pass

    return behaviour


class FaultCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="kx-faults-")
        self.dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def service(self, url, **kw):
        s = Service(self.dir, url, **kw)
        self.addCleanup(s.stop)
        return s

    def replay(self, args, **kw):
        r = Replay(self.dir, args, **kw)
        self.addCleanup(r.stop)
        return r

    def fake_relay(self, behaviour, tls=None, gated=False):
        relay = FakeRelay(behaviour, tls, gated)
        self.addCleanup(relay.close)
        return relay

    def reader(self, service, keep=True):
        """A subscriber, once the translator has accepted it: only the events
        published from then on reach it."""
        before = len(service.logged("IPC subscriber connected"))
        r = Reader(service.socket_path, keep)
        self.addCleanup(r.close)
        wait_for(lambda: len(service.logged("IPC subscriber connected")) > before,
                 "the subscriber accepted")
        return r

    def identity_seqs(self, reader):
        return [e["identity"]["seq"] for e in reader.events() if e["kind"] == "identity"]


# ---------------------------------------------------------------------------


class RelayFaults(FaultCase):
    """Relays that break the connection, the handshake or TLS, close after every
    frame, or go away and come back."""

    def test_connection_dropped_mid_message(self):
        # seq 1-3 arrive whole, then the connection breaks inside the next
        # message; the reconnect resumes after seq 3 and nothing is counted twice.
        cases = [
            ("inside a frame", ws_frame(identity_frame(4))[:12]),
            ("between the fragments of a message",
             ws_frame(identity_frame(4)[:5], fin=False)),
        ]
        for n, (name, partial) in enumerate(cases):
            with self.subTest(name):
                def behaviour(conn, attempt, partial=partial):
                    if len(relay.attempts) > 1:
                        return serve_identities(5)(conn, attempt)
                    request = attempt["request"] = read_request(conn)
                    accept_upgrade(conn, request)
                    for seq in (1, 2, 3):
                        conn.sendall(ws_frame(identity_frame(seq)))
                    conn.sendall(partial)
                    time.sleep(0.2)
                    reset(conn)

                relay = self.fake_relay(behaviour, gated=True)
                svc = Service(self.dir, f"ws://127.0.0.1:{relay.port}/xrpc/stream",
                              name=f"drop{n}", cursor_path=os.path.join(self.dir, f"drop{n}", "cursor"))
                try:
                    sub = self.reader(svc)
                    relay.gate.set()
                    wait_for(lambda: len(self.identity_seqs(sub)) >= 5, "seq 1-5 at the subscriber")
                    self.assertEqual(self.identity_seqs(sub), [1, 2, 3, 4, 5])
                    self.assertEqual(cursor_in(relay.attempts[1]["request"]), 3)
                    m = svc.metrics()
                    self.assertGreaterEqual(
                        m.get('kestrelix_translator_upstream_reconnects_total{cause="error"}', 0), 1)
                    self.assertEqual(
                        m.get('kestrelix_translator_events_received_total{frame_type="identity"}'), 5)
                    self.assertFalse([k for k in m if "parse_errors" in k], "a partial message was counted")
                    wait_for(lambda: read_text(svc.cursor_path) == "5\n", "cursor 5")
                finally:
                    svc.stop()

    def test_error_frame_ends_the_connection(self):
        # An #error frame (op -1) ends the connection on purpose; what came
        # after it on that connection is never read, and the next connection
        # resumes after the last seq.
        error = cbor({"op": -1}) + cbor({"error": "FutureCursor", "message": "not yet"})

        def behaviour(conn, attempt):
            if len(relay.attempts) > 1:
                return serve_identities(4, close=False)(conn, attempt)
            request = attempt["request"] = read_request(conn)
            accept_upgrade(conn, request)
            for frame in (identity_frame(1), identity_frame(2), error, identity_frame(99)):
                conn.sendall(ws_frame(frame))
            conn.settimeout(10)
            while conn.recv(4096):
                pass

        relay = self.fake_relay(behaviour, gated=True)
        svc = self.service(f"ws://127.0.0.1:{relay.port}/xrpc/stream")
        sub = self.reader(svc)
        relay.gate.set()
        wait_for(lambda: len(self.identity_seqs(sub)) >= 4, "seq 1-4 at the subscriber")
        self.assertEqual(self.identity_seqs(sub), [1, 2, 3, 4])
        self.assertEqual(cursor_in(relay.attempts[1]["request"]), 2)
        m = svc.metrics()
        self.assertEqual(m['kestrelix_translator_parse_errors_total{class="upstream_error"}'], 1)
        self.assertEqual(m['kestrelix_translator_events_received_total{frame_type="identity"}'], 4)
        # The relay's own "message" field follows the log message under the
        # same key, so this line is matched as text.
        wait_for(lambda: "aborting connection" in read_text(svc.log_path), "the warning")
        warned = [l for l in read_text(svc.log_path).splitlines() if "aborting connection" in l]
        self.assertEqual(len(warned), 1)
        self.assertIn('"error":"FutureCursor","message":"not yet"', warned[0])

    def test_bad_handshakes_are_retried_until_a_good_one(self):
        def answer(data):
            def behaviour(conn, attempt):
                attempt["request"] = read_request(conn)
                conn.sendall(data)
                time.sleep(0.1)
                conn.close()
            return behaviour

        def wrong_accept(conn, attempt):
            attempt["request"] = read_request(conn)
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"
                         + ws_frame(identity_frame(99)))
            time.sleep(0.1)
            conn.close()

        def hang_up(conn, attempt):
            reset(conn)

        rng = random.Random(7)
        cases = [
            ("random bytes", answer(bytes(rng.randrange(256) for _ in range(600)))),
            ("HTTP 200 without upgrade", answer(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")),
            ("HTTP 400", answer(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")),
            ("a header line without end", answer(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + b"x" * 70000)),
            ("wrong Sec-WebSocket-Accept", wrong_accept),
            ("reset before any answer", hang_up),
        ]
        relay = self.fake_relay(cases[0][1])
        svc = self.service(f"ws://127.0.0.1:{relay.port}/xrpc/stream", min_ms=20, max_ms=100)
        sub = self.reader(svc)
        for name, behaviour in cases:
            with self.subTest(name):
                relay.behaviour = behaviour
                before_attempts = relay.count()
                before_errors = svc.metric('kestrelix_translator_upstream_reconnects_total{cause="error"}')
                wait_for(lambda: relay.count() >= before_attempts + 3, "three more attempts")
                self.assertTrue(svc.alive())
                self.assertEqual(svc.health(), (503, "upstream disconnected"))
                self.assertEqual(svc.metric("kestrelix_translator_upstream_connected"), 0)
                self.assertGreaterEqual(
                    svc.metric('kestrelix_translator_upstream_reconnects_total{cause="error"}'),
                    before_errors + 2)
        self.assertEqual(sub.count, 0, "an event got through a failed handshake")
        self.assertEqual(svc.total("kestrelix_translator_events_received_total"), 0)
        # A relay that answers properly gets the service back.
        relay.behaviour = serve_identities(3, close=False)
        wait_for(lambda: svc.health() == (200, "ok"), "healthy once the handshake succeeds")
        wait_for(lambda: self.identity_seqs(sub) == [1, 2, 3], "events after recovery")

    # Connecting and upgrading are bounded (10 s); reading is not.
    def test_relay_that_never_answers_the_handshake_is_abandoned(self):
        def silent(conn, attempt):
            attempt["request"] = read_request(conn)
            time.sleep(60)

        relay = self.fake_relay(silent)
        svc = self.service(f"ws://127.0.0.1:{relay.port}/xrpc/stream")
        wait_for(lambda: relay.count() >= 1, "the first attempt")
        self.assertEqual(svc.health(), (503, "upstream disconnected"))
        wait_for(lambda: relay.count() >= 2, "a second attempt after a silent handshake", timeout=20)
        errors = svc.logged("upstream loop exited with error")
        self.assertTrue(errors, "no error logged for the silent handshake")
        self.assertEqual(errors[0]["fields"].get("err"), "connect and handshake timed out after 10 s")

    def test_tls_failures_refuse_the_relay(self):
        pki = os.path.join(self.dir, "pki")
        os.mkdir(pki)

        def make_cert(name, san):
            key, crt = os.path.join(pki, name + ".key"), os.path.join(pki, name + ".crt")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt,
                            "-days", "2", "-subj", f"/CN={name}", "-addext",
                            f"subjectAltName={san}"], check=True, capture_output=True)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(crt, key)
            return ctx, crt

        right, right_crt = make_cert("right", "IP:127.0.0.1")
        wrong, wrong_crt = make_cert("wrong", "DNS:relay.other.example")

        def first_bytes(conn, attempt):
            conn.settimeout(10)
            attempt["request"] = conn.recv(4096)
            conn.close()

        cases = [
            # (name, TLS context of the relay or None for plain, trusted file, connects)
            ("wss to a plain relay", None, None, False),
            ("self-signed, not trusted", right, None, False),
            ("trusted, for another name", wrong, wrong_crt, False),
            ("trusted, for this address", right, right_crt, True),
        ]
        for n, (name, ctx, trusted, connects) in enumerate(cases):
            with self.subTest(name):
                relay = self.fake_relay(serve_identities(2, close=False) if ctx else first_bytes,
                                        tls=ctx)
                env = {"SSL_CERT_FILE": trusted} if trusted else {}
                svc = Service(self.dir, f"wss://127.0.0.1:{relay.port}/xrpc/stream", env=env,
                              name=f"tls{n}")
                try:
                    if connects:
                        wait_for(lambda: svc.health() == (200, "ok"), "a verified TLS connection")
                        self.assertEqual(relay.attempts[0]["tls"], "established")
                        continue
                    wait_for(lambda: relay.count() >= 3, "three attempts")
                    self.assertTrue(svc.alive())
                    self.assertEqual(svc.health(), (503, "upstream disconnected"))
                    self.assertGreaterEqual(
                        svc.metric('kestrelix_translator_upstream_reconnects_total{cause="error"}'), 2)
                    self.assertEqual(svc.total("kestrelix_translator_events_received_total"), 0)
                    for a in relay.attempts[:2]:
                        if ctx is None:
                            # The client spoke TLS, not HTTP, to the plain relay.
                            self.assertFalse(a["request"].startswith(b"GET"), a["request"][:40])
                        else:
                            self.assertTrue(a["tls"].startswith("failed"), a["tls"])
                    errors = [l["fields"]["err"] for l in svc.logged("upstream loop exited with error")]
                    self.assertTrue(errors and all("TLS" in e for e in errors), errors)
                finally:
                    svc.stop()

    def test_relay_closing_after_every_frame(self):
        # Each connection carries one frame and a normal close: every frame
        # arrives once, the cursor moves one frame per connection, and the
        # delay stays at the minimum since every end is clean.
        def one_frame(conn, attempt):
            request = attempt["request"] = read_request(conn)
            accept_upgrade(conn, request)
            cursor = cursor_in(request)
            conn.sendall(ws_frame(identity_frame(1 if cursor is None else cursor + 1)))
            ws_close(conn)

        relay = self.fake_relay(one_frame, gated=True)
        svc = self.service(f"ws://127.0.0.1:{relay.port}/xrpc/stream", min_ms=20, max_ms=2000)
        sub = self.reader(svc)
        relay.gate.set()
        wait_for(lambda: len(self.identity_seqs(sub)) >= 15, "15 frames over 15 connections")
        seqs = self.identity_seqs(sub)
        self.assertEqual(seqs, list(range(1, len(seqs) + 1)))
        cursors = [cursor_in(a["request"]) for a in relay.attempts[: len(seqs)]]
        self.assertEqual(cursors, [None] + list(range(1, len(seqs))))
        m = svc.metrics()
        self.assertGreaterEqual(m['kestrelix_translator_upstream_reconnects_total{cause="clean_eof"}'], 14)
        self.assertNotIn('kestrelix_translator_upstream_reconnects_total{cause="error"}', m)
        delays = {l["fields"]["backoff_ms"] for l in svc.logged("reconnecting after backoff")}
        self.assertEqual(delays, {20})

    def test_relay_restart_on_the_same_port(self):
        gen = ["--generate", "--rate", "200"]
        relay = Replay(self.dir, gen, name="relay-a")
        svc = self.service(relay.url, min_ms=200, max_ms=1600)
        sub = self.reader(svc, keep=False)
        wait_for(lambda: svc.health() == (200, "ok"), "healthy while connected")
        wait_for(lambda: sub.count > 50, "events flowing")

        relay.stop(signal.SIGKILL)
        wait_for(lambda: svc.health()[0] == 503, "unhealthy once the relay is gone")
        # Down long enough for 200 + 400 + 800 + 1600 + 1600 ms of delays.
        wait_for(lambda: len(svc.logged("reconnecting after backoff")) >= 6, "six delays", timeout=20)
        self.assertEqual(svc.health(), (503, "upstream disconnected"))
        self.assertEqual(svc.metric("kestrelix_translator_upstream_connected"), 0)
        down_events = sub.count
        cursor_while_down = int(read_text(svc.cursor_path))

        # Back on the port it had, as a restarted relay comes back.
        relay = self.replay(gen, port=relay.port, name="relay-b")
        wait_for(lambda: svc.health() == (200, "ok"), "healthy again after the restart")
        wait_for(lambda: sub.count > down_events + 50, "events flowing again")
        self.assertEqual(relay.cursors()[0], cursor_while_down)

        delays = [l["fields"]["backoff_ms"] for l in svc.logged("reconnecting after backoff")]
        self.assertEqual(delays[:6], [200, 400, 800, 1600, 1600, 1600])
        # The attempts are that far apart, give or take: the timer never fires
        # early, and the bound above is loose for a loaded machine.
        starts = [l["timestamp"] for l in svc.logged("connecting to upstream")]
        times = [time_of(t) for t in starts]
        # delays[k] separates attempt k from attempt k + 1.
        for delay, gap in zip(delays[1:6], [b - a for a, b in zip(times[1:], times[2:])]):
            self.assertGreaterEqual(gap, delay / 1000 * 0.95)
            self.assertLess(gap, delay / 1000 + 3)
        m = svc.metrics()
        failed = m['kestrelix_translator_upstream_reconnects_total{cause="error"}']
        # The dropped connection, then each refused attempt until the relay returned.
        self.assertEqual(failed, len(starts) - 1)
        self.assertNotIn('kestrelix_translator_upstream_reconnects_total{cause="clean_eof"}', m)
        self.assertEqual(svc.metric("kestrelix_translator_upstream_connected"), 1)


def time_of(stamp):
    # 2026-01-31T07:05:09.000123Z -> seconds since midnight, enough for gaps.
    hms = stamp.split("T")[1].rstrip("Z")
    h, m, s = hms.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


class CursorCrashes(FaultCase):
    """SIGKILL at random moments while the cursor is written after every frame."""

    def test_cursor_survives_sigkill(self):
        messages = read_capture(CAPTURE)
        seqs = capture_seqs(messages)
        first, span, valid = seqs[0], seqs[-1] - seqs[0] + 1, set(seqs)

        def from_stream(v):
            return v >= first and first + (v - first) % span in valid

        relay = self.replay(["--capture", CAPTURE, "--loop", "--rate", "0"])
        rng = random.Random(int(os.environ.get("KESTRELIX_FAULT_SEED", "1")))
        cursor_path = os.path.join(self.dir, "state", "cursor")
        expected_cursors = []
        for i in range(20):
            before = len(relay.cursors())
            svc = Service(self.dir, relay.url, cursor_path=cursor_path, flush_secs=0,
                          name=f"crash{i}")
            wait_for(lambda: len(relay.cursors()) > before, "the relay to see the connection")
            time.sleep(rng.uniform(0.0, 0.4))
            svc.proc.kill()
            svc.proc.wait(timeout=10)
            svc.log.close()
            if os.path.exists(cursor_path):
                text = read_text(cursor_path)
                self.assertRegex(text, r"\A[0-9]+\n\Z", f"kill {i}: torn cursor file")
                self.assertTrue(from_stream(int(text)), f"kill {i}: {text!r} is no seq of the stream")
                expected_cursors.append(int(text))
            else:
                expected_cursors.append(None)
        # Each restart asked the relay for what the previous run left.
        got = relay.cursors()
        self.assertEqual(got[1:21], expected_cursors[:19])
        # The stream really moved between kills.
        self.assertGreater(len({c for c in expected_cursors if c is not None}), 5)


class DiskFull(FaultCase):
    """The cursor directory on a tiny tmpfs that fills up."""

    def test_full_disk_fails_flushes_not_ingestion(self):
        mnt = os.path.join(self.dir, "state")
        os.mkdir(mnt)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", mnt],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here (needs root and CAP_SYS_ADMIN): {r.stderr.strip()}")
        self.addCleanup(lambda: subprocess.run(["umount", "-l", mnt]))

        relay = self.replay(["--generate", "--rate", "300"])
        svc = self.service(relay.url, cursor_path=os.path.join(mnt, "cursor"), flush_secs=1)
        sub = self.reader(svc, keep=False)
        wait_for(lambda: os.path.exists(svc.cursor_path), "a first flush")

        # Take every page; a flush in progress may free one, so keep taking.
        fillers = []
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 2.5:
            try:
                path = os.path.join(mnt, f"fill{len(fillers)}")
                with open(path, "wb") as f:
                    fillers.append(path)
                    f.write(b"x" * 4096)
                quiet_since = time.monotonic()
            except OSError:
                time.sleep(0.1)
        stuck = read_text(svc.cursor_path)
        wait_for(lambda: svc.logged("cursor flush failed"), "a failed flush logged", timeout=10)
        self.assertIn("No space left", svc.logged("cursor flush failed")[0]["fields"]["err"])

        # Frames keep coming in, and their events keep reaching the subscriber
        # (whose count alone may grow from what its socket already held).
        count = sub.count
        received = svc.total("kestrelix_translator_events_received_total")
        wait_for(lambda: svc.total("kestrelix_translator_events_received_total") > received + 100,
                 "frames still received with the disk full")
        wait_for(lambda: sub.count > count + 100, "events still reaching the subscriber")
        self.assertEqual(svc.health(), (200, "ok"))
        self.assertEqual(read_text(svc.cursor_path), stuck, "the old cursor must stay whole")
        self.assertGreater(svc.metric("kestrelix_translator_cursor_seq"), int(stuck))

        for path in fillers:
            os.unlink(path)
        newest = svc.metric("kestrelix_translator_cursor_seq")
        wait_for(lambda: int(read_text(svc.cursor_path) or 0) >= newest,
                 "a flush of the newest seq once space is back", timeout=10)
        self.assertRegex(read_text(svc.cursor_path), r"\A[0-9]+\n\Z")
        self.assertTrue(svc.alive())


class MisbehavingSubscribers(FaultCase):
    """Subscribers that never read, read a byte a second, churn, or come by the
    hundred, beside one fast subscriber."""

    def test_fast_subscriber_unaffected(self):
        # The relay is stopped until the fast subscriber is in place, so that
        # it receives every event: the translator's connection waits in the
        # relay's backlog meanwhile.
        relay = self.replay(["--generate", "--rate", "800"])
        relay.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(relay.proc.send_signal, signal.SIGCONT)
        # Flushing the cursor after every frame would make fsync the pace.
        svc = self.service(relay.url, buffer=2048, flush_secs=5)
        fast = self.reader(svc, keep=False)
        relay.proc.send_signal(signal.SIGCONT)
        wait_for(lambda: svc.health() == (200, "ok"), "connected")
        wait_for(lambda: fast.count > 2048, "the ring to fill")
        reconnects = {k: v for k, v in svc.metrics().items() if "reconnects" in k}
        base_fds, base_rss = fd_count(svc.pid), rss_kib(svc.pid)

        stop = threading.Event()
        never = socket.socket(socket.AF_UNIX)
        never.connect(svc.socket_path)
        trickle = socket.socket(socket.AF_UNIX)
        trickle.connect(svc.socket_path)

        def read_a_byte_a_second():
            while not stop.wait(1.0):
                trickle.recv(1)

        churned = [0]

        def churn():
            while not stop.is_set() and churned[0] < 5000:
                s = socket.socket(socket.AF_UNIX)
                s.connect(svc.socket_path)
                s.close()
                churned[0] += 1

        crowd = []
        for _ in range(300):
            s = socket.socket(socket.AF_UNIX)
            s.connect(svc.socket_path)
            crowd.append(s)
        sel = selectors.DefaultSelector()
        for s in crowd:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)

        def crowd_reads():
            # The crowd reads now and then, slower than the stream.
            while not stop.is_set():
                for key, _ in sel.select(timeout=0.2):
                    try:
                        key.fileobj.recv(4096)
                    except OSError:
                        pass
                time.sleep(0.2)

        threads = [threading.Thread(target=f, daemon=True)
                   for f in (read_a_byte_a_second, churn, crowd_reads)]
        for t in threads:
            t.start()
        received = svc.total("kestrelix_translator_events_received_total")
        # The misbehaviour goes on until each of its effects has been seen,
        # however slow the build or the machine.
        wait_for(lambda: fd_count(svc.pid) > base_fds + 250, "the crowd connected at once")
        during_fds = fd_count(svc.pid)
        wait_for(lambda: churned[0] == 5000, "5,000 connections opened and closed", timeout=120)
        wait_for(lambda: svc.total("kestrelix_translator_events_received_total") > received + 200,
                 "200 more frames while subscribers misbehave")
        # A slow subscriber's loss is counted when its write completes and it
        # takes from the bus again.
        wait_for(lambda: svc.metric('kestrelix_translator_events_dropped_total{reason="ipc_lag"}') > 0,
                 "a slow subscriber's lag counted", timeout=60)
        during_rss = rss_kib(svc.pid)
        stop.set()
        for t in threads:
            t.join(timeout=10)
        sel.close()
        for s in crowd + [never, trickle]:
            s.close()
        self.assertEqual({k: v for k, v in svc.metrics().items() if "reconnects" in k}, reconnects,
                         "the upstream connection broke")
        self.assertEqual(svc.health(), (200, "ok"))

        # Events keep flowing, so every gone subscriber meets a failed write.
        wait_for(lambda: fd_count(svc.pid) <= base_fds + 4, "descriptors back near their level")
        wait_for(lambda: rss_kib(svc.pid) < base_rss + RSS_SLACK_KIB,
                 f"RSS back within {RSS_SLACK_KIB} KiB of {base_rss} KiB ({during_rss} KiB during)")
        rss = rss_kib(svc.pid)
        relay.stop()
        wait_for(lambda: svc.health()[0] == 503, "the relay gone")
        emitted = svc.total("kestrelix_translator_events_emitted_total")
        wait_for(lambda: fast.count == emitted, f"the fast subscriber at {emitted} events", timeout=10)
        print(f"\nsubscribers: fds {base_fds} before, {during_fds} during, {fd_count(svc.pid)} after; "
              f"RSS {base_rss} KiB before, {during_rss} during, {rss} after; {churned[0]} churned; "
              f"fast subscriber {fast.count} of {emitted:.0f} emitted", file=sys.stderr)
        self.assertTrue(svc.alive())


class HostileFrames(FaultCase):
    """A capture of hostile messages among good ones, replayed in a loop at full speed."""

    @staticmethod
    def hostile_messages():
        good_record = cbor({"$type": "app.example.feed.post", "text": "fine",
                            "createdAt": "2026-01-01T00:00:00Z"})
        header = cbor({"op": 1, "t": "#commit"})
        deep = 100_000
        nested = b"\x81" * deep + b"\x00"
        huge_len = b"\x5b" + b"\xff" * 8
        body = {"seq": 1, "repo": "did:example:x", "rev": "r", "blocks": car([good_record]),
                "ops": [{"action": "create", "path": "app.example.feed.post/a",
                         "cid": link(cid_of(good_record))}]}

        def with_body(**changes):
            b = dict(body)
            b.update(changes)
            return header + cbor({k: v for k, v in b.items() if v is not None})

        big_text = "\u00e9" * (2_300_000)  # 4.6 MB of UTF-8, more as JSON
        big_record = cbor({"$type": "app.example.feed.post", "text": big_text,
                           "createdAt": "2026-01-01T00:00:00Z"})
        return [
            # (class label or None for a frame that decodes, message)
            ("header_cbor", b""),
            ("header_cbor", b"\xa2\x62op"),
            ("header_cbor", nested),
            ("header_cbor", huge_len),
            ("header_cbor", b"\xbb" + b"\x7f" + b"\xff" * 7),
            ("header_cbor", b"\x9f" * 5000),
            ("header_cbor", b"\x65ab\xff\xfe\x80"),
            ("header_cbor", cbor({"op": 1, "t": Raw(b"\x63\xff\xfe\xfd")}) + cbor({})),
            ("body_cbor", header),
            ("body_cbor", header + nested),
            ("body_cbor", header + huge_len),
            ("body_cbor", header + b"\xa3\x63seq\x01"),
            ("bad_frame", cbor([1, 2]) + cbor({})),
            ("bad_frame", cbor({"op": 2, "t": "#commit"}) + cbor({})),
            ("bad_frame", header + cbor([1])),
            ("bad_frame", with_body(repo=None)),
            ("bad_frame", with_body(ops=[{"action": "create", "path": "noslash",
                                          "cid": link(cid_of(good_record))}])),
            ("bad_frame", with_body(ops=[{"action": "explode", "path": "a/b"}])),
            ("car_block", with_body(blocks=b"\xff\xff\xff")),
            ("car_block", with_body(blocks=b"\x01\xa0" + uvarint(1 << 62) + b"\x01")),
            ("car_block", with_body(blocks=b"\x01\xa0\x03\x01\x71\x12")),
            ("missing_record", with_body(ops=[{"action": "create", "path": "a/b",
                                               "cid": link(cid_of(b"elsewhere"))}])),
            ("record_cbor", commit_frame(1, b"\x63a\xff\xfe")),
            ("record_cbor", commit_frame(1, b"\x81" * 1000 + b"\x00")),
            ("record_cbor", commit_frame(1, b"\xa2\x61a\x01\x61a\x02")),
            ("record_cbor", commit_frame(1, b"\xf9\x00\x00")),
            ("record_cbor", commit_frame(1, b"\x5b" + b"\xff" * 8)),
            # Frames that decode: a record that makes a 4 MiB+ event, a commit
            # too big to carry its operations, a frame type nobody knows.
            (None, cbor({"op": 1, "t": "#never-heard-of"}) + cbor({"seq": 1})),
            (None, commit_frame(1, big_record)),
            (None, with_body(tooBig=True, ops=[])),
        ]

    def test_hostile_capture_at_full_speed(self):
        good = read_capture(CAPTURE)
        hostile = self.hostile_messages()
        mixed = []
        step = len(good) // len(hostile)
        for i, (_, m) in enumerate(hostile):
            mixed += good[i * step : (i + 1) * step] + [m]
        mixed += good[len(hostile) * step :]
        path = os.path.join(self.dir, "hostile.frames")
        write_capture(path, mixed)

        # Exactly three passes over one connection; the long delay keeps the
        # service from coming back for more before the counters are read.
        passes = 3
        relay = self.replay(["--capture", path, "--loop", "--rate", "0",
                             "--count", str(passes * len(mixed))])
        svc = self.service(relay.url, flush_secs=1, min_ms=60000, max_ms=60000)
        sub = self.reader(svc, keep=False)
        base_rss = peak = rss_kib(svc.pid)
        deadline = time.monotonic() + 60
        while "disconnected" not in relay.text():
            self.assertTrue(svc.alive(), "the translator died")
            self.assertLess(time.monotonic(), deadline, "the relay never finished")
            peak = max(peak, rss_kib(svc.pid))
            time.sleep(0.1)
        wait_for(lambda: svc.health()[0] == 503, "the end of the stream")
        self.assertTrue(svc.alive())

        sent = re.findall(r"disconnected: (\d+) messages, (\d+) bytes", relay.text())
        self.assertEqual(len(sent), 1, relay.text())
        messages, nbytes = int(sent[0][0]), int(sent[0][1])
        self.assertEqual(messages, passes * len(mixed))
        m = svc.metrics()
        self.assertEqual(m["kestrelix_translator_upstream_bytes_received_total"], nbytes)
        received = sum(v for k, v in m.items() if k.startswith("kestrelix_translator_events_received_total"))
        errors = {k.split('"')[1]: v for k, v in m.items()
                  if k.startswith("kestrelix_translator_parse_errors_total")}
        self.assertEqual(received + sum(errors.values()), messages, errors)
        want = {}
        for label, _ in hostile:
            if label:
                want[label] = want.get(label, 0) + passes
        self.assertEqual(errors, want)
        self.assertEqual(m['kestrelix_translator_upstream_reconnects_total{cause="clean_eof"}'], 1)
        self.assertLess(peak, base_rss + 8 * RSS_SLACK_KIB, f"RSS {base_rss} KiB at start, peak {peak} KiB")
        # Still serving subscribers.
        late = self.reader(svc, keep=False)
        wait_for(lambda: svc.logged("IPC subscriber connected")
                 and len(svc.logged("IPC subscriber connected")) >= 2, "a late subscriber accepted")
        self.assertFalse(late.closed)
        print(f"\nhostile run: {messages} messages, {sum(errors.values()):.0f} parse errors, "
              f"RSS {base_rss} KiB at start, peak {peak} KiB", file=sys.stderr)

    # The bus holds at most 64 MiB of events' JSON besides its slot count:
    # 64 slots of 3.4 MB events would otherwise take about 700 MiB.
    def test_large_events_do_not_pile_up_in_memory(self):
        text = "\u00e9" * 1_700_000  # 3.4 MB of UTF-8: under the 4 MiB frame limit
        record = cbor({"$type": "app.example.feed.post", "text": text,
                       "createdAt": "2026-01-01T00:00:00Z"})
        path = os.path.join(self.dir, "large.frames")
        write_capture(path, [commit_frame(seq, record) for seq in range(1, 11)])
        relay = self.replay(["--capture", path, "--loop", "--rate", "0", "--count", "200"])
        svc = self.service(relay.url, flush_secs=5, buffer=64, min_ms=60000, max_ms=60000)
        sub = self.reader(svc, keep=False)
        base_rss = peak = rss_kib(svc.pid)
        deadline = time.monotonic() + 60
        while "disconnected" not in relay.text() and time.monotonic() < deadline:
            peak = max(peak, rss_kib(svc.pid))
            self.assertLess(peak, base_rss + 512 * 1024 + RSS_SLACK_KIB,
                            f"64 events of 3.4 MB held {peak - base_rss} KiB (subscriber at {sub.count})")
            time.sleep(0.1)
        self.assertTrue(svc.alive())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
