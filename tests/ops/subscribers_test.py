#!/usr/bin/python3
"""An example subscriber of examples/subscribers/ against the real service: the
relay replays the bundled capture to the built translator, which is restarted
halfway. Two copies of the example read the events socket throughout: one
printing everything, through a proxy that passes every frame on in pieces, and
one with --collection and --count, connected directly. Each must print every
event it is due exactly once and in capture order, reconnecting across the
restart. On the subscribe socket, one copy asks for a collection prefix and a
set of DIDs and must print exactly the events that filter takes from the whole
stream, across the same restart; another asks for more collections than a
request may name and must stop with the service's reason, without reconnecting.
With the service's event log on, one copy keeps its position in a state file
and is killed (SIGKILL) and started again a few times while the service is
restarted once: what it printed from each start up to the position it saved
must add up to what the service published, exactly and in order.

Usage: subscribers_test.py TRANSLATOR REPLAY CAPTURE EXAMPLES_DIR python|node|go

The language's runtime must be installed (scripts/setup.sh does it): a missing
one fails the test under CI and skips it elsewhere.
"""

import collections
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

TRANSLATOR, REPLAY, CAPTURE, EXAMPLES, LANGUAGE = sys.argv[1:6]


def missing(what):
    message = f"{what} is not installed (scripts/setup.sh installs it)"
    if os.environ.get("CI"):
        raise AssertionError(message)
    raise unittest.SkipTest(message)


def python_command(workdir):
    return ["/usr/bin/python3", os.path.join(EXAMPLES, "python", "subscriber.py")]


def node_command(workdir):
    node = shutil.which("node") or missing("node")
    return [node, os.path.join(EXAMPLES, "node", "subscriber.js")]


def go_command(workdir):
    """Builds the example offline: no module proxy, caches in the working directory."""
    go = shutil.which("go") or missing("go")
    binary = os.path.join(workdir, "go-subscriber")
    env = dict(os.environ, GOFLAGS="-mod=mod", GOPROXY="off",
               GOCACHE=os.path.join(workdir, "go-cache"), GOPATH=os.path.join(workdir, "go-path"))
    subprocess.run([go, "build", "-o", binary, "."], cwd=os.path.join(EXAMPLES, "go"), env=env,
                   check=True, timeout=300)
    return [binary]


COMMANDS = {"python": python_command, "node": node_command, "go": go_command}

# The exit status of an example whose request the service refused.
EXIT_REFUSED = 3


def collection(line):
    """The collection of a commit line, None for other kinds."""
    return line.split()[2].split("/")[0] if line.startswith("commit ") else None


def did(line):
    return line.split()[3] if line.startswith("commit ") else line.split()[1]


def commonest_collection(lines):
    return collections.Counter(filter(None, map(collection, lines))).most_common(1)[0][0]


def capture_halves():
    """The number of messages in the first half of the capture, the event lines
    of that half and those of the whole capture."""
    messages = harness.read_capture(CAPTURE)
    half = (len(messages) + 1) // 2
    first = [line for m in messages[:half] for line in harness.event_lines(m)]
    everything = first + [line for m in messages[half:] for line in harness.event_lines(m)]
    return half, first, everything


def summary(event):
    """The line the examples print for an event of the service."""
    kind, body = event["kind"], event[event["kind"]]
    if kind == "commit":
        return f'commit {body["operation"]} {body["collection"]}/{body["rkey"]} {event["did"]}'
    line = f'{kind} {event["did"]} seq={body["seq"]}'
    if kind == "identity" and body.get("handle") is not None:
        line += f' handle={body["handle"]}'
    if kind == "account":
        line += f' active={"true" if body["active"] else "false"}'
        if body.get("status") is not None:
            line += f' status={body["status"]}'
    return line


def published_events(subscribe_path, count):
    """The first `count` events the service's log holds, read back from the
    subscribe socket with a request that starts at the beginning; the
    service's own frames (gap notices among them) are left out."""
    events = []
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(60)
        sock.connect(subscribe_path)
        request = b'{"since":0}'
        sock.sendall(len(request).to_bytes(4, "little") + request)
        frames = harness.FrameReader()
        while len(events) < count:
            data = sock.recv(1 << 16)
            if not data:
                raise AssertionError(f"the service closed the read-back after {len(events)} events")
            for payload in frames.feed(data):
                frame = json.loads(payload)
                if "control" not in frame:
                    events.append(frame)
                elif frame["control"] not in ("accepted", "gap"):
                    raise AssertionError(f"the read-back got {frame}")
    return events


def read_token(path):
    """The position a state file holds, as (time_us, count); None without one."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    time_us, count = text.rstrip("\n").split(":")
    return int(time_us), int(count)


class Subscriber:
    """One example process; its standard output lines are collected as they come."""

    def __init__(self, command, workdir, name):
        self.stderr_path = os.path.join(workdir, f"{name}.stderr")
        with open(self.stderr_path, "w") as stderr:
            self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.reader.join(timeout=10)
        self.proc.stdout.close()

    def kill(self):
        """SIGKILL: no chance to save anything on the way out."""
        self.proc.kill()
        self.stop()


class ChoppingProxy:
    """A Unix socket in front of the service's that passes each frame on in
    three pieces (half the length prefix, the rest up to half the payload, the
    rest) with a pause after each, so that its client reads partial frames.
    Each client gets a connection of its own to the service, and loses it when
    the service goes."""

    def __init__(self, service_path, path):
        self.service_path = service_path
        self.frames = 0
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client, socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as service:
            try:
                service.connect(self.service_path)
                frames = harness.FrameReader()
                while data := service.recv(1 << 16):
                    for payload in frames.feed(data):
                        frame = len(payload).to_bytes(4, "little") + payload
                        cut = 4 + len(payload) // 2
                        for piece in (frame[:2], frame[2:cut], frame[cut:]):
                            client.sendall(piece)
                            time.sleep(0.0005)
                        self.frames += 1
            except OSError:
                pass  # the service or the client went away

    def close(self):
        self.listener.close()


class ExampleSubscriber(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.command = COMMANDS[LANGUAGE](self.dir.name)

    def test_every_event_once_in_order_across_a_restart(self):
        workdir = self.dir.name
        half, first, everything = capture_halves()

        # The filtered copy keeps the commonest collection's commits (and every
        # identity and account event) and stops a few events before the end,
        # so that its count runs out after the restart.
        wanted = commonest_collection(everything)
        filtered = [l for l in everything if collection(l) in (None, wanted)]
        count = len(filtered) - 3
        self.assertGreater(count, sum(1 for l in first if collection(l) in (None, wanted)))

        # Each connection gets half the capture and then stays open, idle: the
        # first from the start, the second from the cursor the first left.
        relay = harness.Relay(REPLAY, workdir, ["--capture", CAPTURE, "--rate", "0",
                                                "--count", str(half), "--hold"])
        self.addCleanup(relay.stop)
        # The socket carries only what is published while a subscriber is
        # connected, so the relay waits, paused, until both are.
        relay.pause()
        translator = harness.Translator(TRANSLATOR, workdir, relay.url,
                                        settings={"broadcast_buffer": 65536})
        self.addCleanup(translator.stop)
        proxy = ChoppingProxy(translator.socket_path, os.path.join(workdir, "chopped.sock"))
        self.addCleanup(proxy.close)
        subscribers = [
            Subscriber(self.command + ["--socket", os.path.join(workdir, "chopped.sock")],
                       workdir, "all"),
            Subscriber(self.command + ["--socket", translator.socket_path, "--count", str(count),
                                       "--collection", wanted], workdir, "filtered"),
        ]
        for s in subscribers:
            self.addCleanup(s.stop)

        def connected():
            return len(translator.logged("IPC subscriber connected", since_start=True)) >= 2

        def progress():
            return (f"\n{subscribers[0].stderr()}{subscribers[1].stderr()}"
                    f"printed {len(subscribers[0].lines)} and {len(subscribers[1].lines)}")

        harness.wait_for(connected, lambda: "both subscribers to connect" + progress())
        relay.resume()
        harness.wait_for(lambda: len(subscribers[0].lines) >= len(first),
                         lambda: "the first half of the events" + progress())

        self.assertEqual(translator.stop(), 0)
        relay.pause()
        translator.start()
        harness.wait_for(connected, lambda: "both subscribers to reconnect" + progress())
        relay.resume()
        harness.wait_for(lambda: len(subscribers[0].lines) >= len(everything),
                         lambda: "all the events" + progress())
        self.assertEqual(subscribers[1].proc.wait(timeout=60), 0,
                         "the filtered subscriber did not stop after --count events")
        self.assertEqual(translator.stop(), 0)
        for s in subscribers:
            s.stop()

        self.assertFalse(translator.logged("IPC subscriber lagged"))
        self.assertEqual(proxy.frames, len(everything))
        self.assertEqual(subscribers[0].lines, everything)
        self.assertEqual(subscribers[1].lines, filtered[:count])

    def test_subscribe_socket_filter_across_a_restart(self):
        workdir = self.dir.name
        half, first, everything = capture_halves()

        # A prefix of the commonest collection's parent (every sibling
        # collection passes, others do not) and every fifth account.
        wanted = commonest_collection(everything)
        prefix = wanted.rsplit(".", 1)[0] + ".*"
        dids = sorted(set(map(did, everything)))[::5]
        chosen = set(dids)

        def passes(line):
            c = collection(line)
            return did(line) in chosen and (c is None or c.startswith(prefix[:-1]))

        expected = [line for line in everything if passes(line)]
        expected_first = [line for line in first if passes(line)]
        # The filter takes events on both sides of the restart, identity or
        # account events among them, and leaves out commits of chosen accounts.
        self.assertTrue(0 < len(expected_first) < len(expected))
        self.assertTrue(any(collection(line) is None for line in expected))
        self.assertTrue(any(did(line) in chosen and not passes(line) for line in everything))

        relay = harness.Relay(REPLAY, workdir, ["--capture", CAPTURE, "--rate", "0",
                                                "--count", str(half), "--hold"])
        self.addCleanup(relay.stop)
        relay.pause()
        subscribe_path = os.path.join(workdir, "subscribe.sock")
        translator = harness.Translator(TRANSLATOR, workdir, relay.url,
                                        settings={"broadcast_buffer": 65536,
                                                  "subscribe_socket_path": subscribe_path})
        self.addCleanup(translator.stop)
        filtered = Subscriber(self.command + ["--subscribe-socket", subscribe_path,
                                              "--collection", prefix]
                              + [arg for d in dids for arg in ("--did", d)], workdir, "subscribed")
        self.addCleanup(filtered.stop)
        # Distinct names: repeated ones would count once.
        too_many = [arg for i in range(10001) for arg in ("--collection", f"app.example.c{i}")]
        refused = Subscriber(self.command + ["--subscribe-socket", subscribe_path] + too_many,
                             workdir, "refused")
        self.addCleanup(refused.stop)

        def progress():
            return f"\n{filtered.stderr()}printed {len(filtered.lines)} of {len(expected)}"

        def answered(times):
            return lambda: filtered.stderr().count("request 1 accepted") >= times

        # Each connection's events: the service closing it ends the example's
        # reading of it, so every event sent on it has been printed by then.
        def closed(times):
            return lambda: filtered.stderr().count("the service closed the connection") >= times

        harness.wait_for(answered(1), lambda: "the request to be accepted" + progress())
        relay.resume()
        harness.wait_for(lambda: len(filtered.lines) >= len(expected_first),
                         lambda: "the first half of the events" + progress())
        # The refused copy takes a few seconds to read its 20,002 arguments:
        # it must have had its answer before the service stops.
        harness.wait_for(lambda: refused.proc.poll() is not None,
                         lambda: "the refused example to end\n" + refused.stderr()[-2000:],
                         timeout=120)
        self.assertEqual(translator.stop(), 0)
        harness.wait_for(closed(1), lambda: "the example to see the restart" + progress())
        relay.pause()
        translator.start()
        harness.wait_for(answered(2), lambda: "the request to be accepted again" + progress())
        relay.resume()
        harness.wait_for(lambda: len(filtered.lines) >= len(expected),
                         lambda: "all the events" + progress())
        self.assertEqual(translator.stop(), 0)
        harness.wait_for(closed(2), lambda: "the example to see the stop" + progress())
        filtered.stop()
        self.assertEqual(filtered.lines, expected)

        self.assertEqual(refused.proc.wait(timeout=60), EXIT_REFUSED, refused.stderr())
        refused.stop()
        self.assertEqual(refused.lines, [])
        self.assertIn("request 1 refused: too_many_entries (member collections)", refused.stderr())
        self.assertEqual(refused.stderr().count("connected to"), 1, refused.stderr())

    def test_state_file_across_kills_and_a_restart(self):
        workdir = self.dir.name
        messages = harness.read_capture(CAPTURE)
        everything = [line for m in messages for line in harness.event_lines(m)]

        # Paced, so that the example is killed while events still come; the
        # relay resumes a restarted translator from its cursor and holds the
        # connection open at the end.
        relay = harness.Relay(REPLAY, workdir, ["--capture", CAPTURE, "--rate", "400", "--hold"])
        self.addCleanup(relay.stop)
        relay.pause()
        subscribe_path = os.path.join(workdir, "subscribe.sock")
        log_dir = os.path.join(workdir, "event-log")
        translator = harness.Translator(
            TRANSLATOR, workdir, relay.url, settings={"subscribe_socket_path": subscribe_path},
            tables={"translator.event_log": f"path = {json.dumps(log_dir)}\n"})
        self.addCleanup(translator.stop)
        state = os.path.join(workdir, "position")

        # Each run: the example, the position it started from (None: the live
        # end, with the relay paused until the request is accepted, so that
        # is the first event) and the position it left in the state file.
        runs = []

        def start():
            example = Subscriber(self.command + ["--subscribe-socket", subscribe_path,
                                                 "--state-file", state],
                                 workdir, f"run{len(runs)}")
            self.addCleanup(example.stop)
            runs.append([example, read_token(state), None])
            return example

        def progress():
            return "".join(f"\nrun {i} from {start} to {end}, printed {len(r.lines)}:\n{r.stderr()}"
                           for i, (r, start, end) in enumerate(runs))

        def printed_and_saved(example, lines):
            """Once the example printed `lines` more lines and saved a new position."""
            wanted = len(example.lines) + lines
            started_at = runs[-1][1]
            harness.wait_for(lambda: len(example.lines) >= wanted
                             and read_token(state) not in (None, started_at),
                             lambda: f"{lines} more events and a save" + progress())

        def kill(example):
            example.kill()
            runs[-1][2] = read_token(state)

        example = start()
        harness.wait_for(lambda: "request 1 accepted" in example.stderr(),
                         lambda: "the request to be accepted" + progress())
        relay.resume()
        for _ in range(2):
            printed_and_saved(example, 100)
            kill(example)
            example = start()

        # The service restarts under the third run: it saves where it is and
        # resumes on its next connection.
        printed_and_saved(example, 100)
        self.assertEqual(translator.stop(), 0)
        translator.start()
        harness.wait_for(lambda: example.stderr().count("request 1 accepted") >= 2,
                         lambda: "the example to connect again" + progress())
        printed_and_saved(example, 100)
        kill(example)
        example = start()

        # Everything the service published, once the relay has sent it all.
        published = published_events(subscribe_path, len(everything))
        lines = [summary(e) for e in published]
        self.assertEqual(lines, everything)
        times = [e["time_us"] for e in published]
        self.assertEqual(times, sorted(times))

        def index(token):
            """How many of the published events come before a position's next."""
            if token is None:
                return 0
            time_us, count = token
            before = sum(1 for t in times if t < time_us)
            self.assertLessEqual(count, times.count(time_us), f"{token} is past its message")
            return before + count

        harness.wait_for(lambda: index(runs[-1][1]) + len(example.lines) >= len(lines),
                         lambda: "the last run to print every event" + progress())
        example.stop()
        runs[-1][2] = read_token(state)
        self.assertEqual(runs[-1][2], (times[-1], times.count(times[-1])), progress())

        # Each run printed the stream from where it started, in order, and
        # saved a position no further than what it printed; the next run
        # started there. So what each printed up to its save adds up to the
        # published stream: nothing lost, nothing twice.
        for i, (run, start_token, end_token) in enumerate(runs):
            first, saved = index(start_token), index(end_token)
            self.assertEqual(run.lines, lines[first:first + len(run.lines)], f"run {i}" + progress())
            self.assertLessEqual(first, saved, f"run {i}" + progress())
            self.assertLessEqual(saved - first, len(run.lines), f"run {i}" + progress())
            if i + 1 < len(runs):
                self.assertEqual(runs[i + 1][1], end_token)
        self.assertEqual(index(runs[-1][1]) + len(runs[-1][0].lines), len(lines))

        # A position inside a message: --since starts where no state file is,
        # --count's exit saves the position, and a state file wins over --since.
        middle = next(i for i in range(len(times) // 2, len(times) - 3)
                      if times[i] == times[i + 1] and (i == 0 or times[i - 1] != times[i]))
        state = os.path.join(workdir, "position-2")
        base = self.command + ["--subscribe-socket", subscribe_path, "--state-file", state]
        results = []
        for extra, count in ((["--since", str(times[middle] - 1)], 1), (["--since", "0"], 3)):
            example = Subscriber(base + extra + ["--count", str(count)], workdir, "counted")
            self.assertEqual(example.proc.wait(timeout=60), 0, example.stderr())
            example.stop()
            results += example.lines
            last = middle + len(results) - 1
            self.assertEqual(read_token(state),
                             (times[last], times[middle:last + 1].count(times[last])))
        self.assertEqual(results, lines[middle:middle + 4])
        self.assertEqual(translator.stop(), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
