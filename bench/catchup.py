#!/usr/bin/python3
"""Serving from the event log: how fast a subscriber that starts in the past
is served, beside paced live traffic, and what the translator's memory comes
to with many subscribers of every kind.

First the relay generates traffic as fast as the translator takes it until the
log holds --fill-mb megabytes. Then the translator is restarted on a relay
paced at --rate messages/s, with live subscribers on the subscribe socket, and
subscribers that start at time 0 read the whole log back as fast as they can:
their frames per second is the catch-up rate, and the live subscribers' lag
notices and the events they miss show whether the live stream kept up. The
translator's peak RSS is read at the end. Nothing here is a test: it prints
figures.

  bench/catchup.py --translator T --replay R [--fill-mb 1024] [--rate 2000]
      [--live 21 --filtered 21 --catching-up 22]
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import drain_totals, memory_kib, read_line, scrape  # noqa: E402


class Reader(threading.Thread):
    """A subscriber on the subscribe socket that reads as fast as it can and
    counts bytes, frames and control frames; it parses only frame lengths."""

    def __init__(self, path, request):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.connect(path)
        body = json.dumps(request).encode()
        self.sock.sendall(struct.pack("<I", len(body)) + body)
        self.bytes = self.frames = self.controls = 0
        self.first_at = self.last_at = None
        self.start()

    def run(self):
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        pending = b""
        try:
            while True:
                n = self.sock.recv_into(view)
                if n == 0:
                    break
                now = time.monotonic()
                if self.first_at is None:
                    self.first_at = now
                self.last_at = now
                self.bytes += n
                data = pending + bytes(view[:n])
                pos = 0
                while len(data) - pos >= 4:
                    (length,) = struct.unpack_from("<I", data, pos)
                    if len(data) - pos < 4 + length:
                        break
                    if data[pos + 4:pos + 15].startswith(b'{"control"'):
                        self.controls += 1
                    else:
                        self.frames += 1
                    pos += 4 + length
                pending = data[pos:]
        except OSError:
            pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Translator:
    def __init__(self, binary, work, url, name):
        self.work = work
        config = os.path.join(work, f"{name}.toml")
        with open(config, "w") as f:
            f.write(f"""[logging]
level = "warn,kestrelix_translator=info"
[translator]
upstream_url = "{url}"
cursor_path = "{work}/cursor"
ipc_socket_path = "{work}/events.sock"
subscribe_socket_path = "{work}/subscribe.sock"
subscribe_max_connections = 256
[translator.metrics]
bind = "127.0.0.1:0"
[translator.event_log]
path = "{work}/event-log"
max_bytes = {16 << 30}
max_history_readers = 64
""")
        self.log_path = os.path.join(work, f"{name}.log")
        self.proc = subprocess.Popen([binary, "--config", config],
                                     stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT,
                                     env={**os.environ, "NO_COLOR": "1"})
        self.port = None
        deadline = time.monotonic() + 30
        while self.port is None or not os.path.exists(f"{work}/subscribe.sock"):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError(f"the translator did not start: {self.log_path}")
            time.sleep(0.05)
            m = re.search(r"metrics endpoint bound addr=\S+:(\d+)", open(self.log_path).read())
            self.port = int(m.group(1)) if m else None

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)


def relay(replay, rate):
    proc = subprocess.Popen([replay, "--generate", "--rate", str(rate), "--listen", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    url = re.search(r"url=(\S+)", read_line(proc, 30, "kestrelix-replay")).group(1)
    return proc, url


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--translator", required=True)
    p.add_argument("--replay", required=True)
    p.add_argument("--drain", required=True, help="kestrelix-drain, the catching-up subscribers")
    p.add_argument("--fill-mb", type=int, default=1024, help="log size to read back (1024)")
    p.add_argument("--rate", type=float, default=2000, help="live messages/s while reading (2000)")
    p.add_argument("--live", type=int, default=1, help="live subscribers, everything (1)")
    p.add_argument("--filtered", type=int, default=0,
                   help="live subscribers asking for 100 DIDs each (0)")
    p.add_argument("--catching-up", type=int, default=1,
                   help="subscribers reading the log from time 0 (1)")
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="kestrelix-catchup.")
    try:
        fast, url = relay(args.replay, 0)
        t = Translator(args.translator, work, url, "fill")
        while scrape(t.port).get("kestrelix_translator_event_log_bytes", 0) < args.fill_mb << 20:
            time.sleep(0.5)
        fast.send_signal(signal.SIGSTOP)
        time.sleep(1)
        logged_events = scrape(t.port)["kestrelix_translator_events_emitted_total"]
        fast.send_signal(signal.SIGCONT)
        t.stop()
        fast.send_signal(signal.SIGINT)
        fast.wait()
        log_bytes = sum(os.path.getsize(os.path.join(work, "event-log", f))
                        for f in os.listdir(os.path.join(work, "event-log")) if f.endswith(".seg"))
        # Warm the page cache, as a log being written is.
        for f in os.listdir(os.path.join(work, "event-log")):
            with open(os.path.join(work, "event-log", f), "rb") as fh:
                while fh.read(1 << 24):
                    pass

        paced, url = relay(args.replay, args.rate)
        t = Translator(args.translator, work, url, "serve")
        path = f"{work}/subscribe.sock"
        live = [Reader(path, {}) for _ in range(args.live)]
        dids = [f"did:example:{i:024d}" for i in range(100)]
        filtered = [Reader(path, {"dids": dids}) for _ in range(args.filtered)]
        time.sleep(2)
        before = scrape(t.port)
        # The catching-up subscribers are read by kestrelix-drain, which looks at
        # frame lengths only: a reader in Python would be the limit.
        started = time.monotonic()
        drain = subprocess.Popen([args.drain, "--socket", path, "--subscribers",
                                  str(args.catching_up), "--request", '{"since":0}'],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        read_line(drain, 30, "kestrelix-drain")
        # Every event of the log and the answer, in each subscriber.
        while True:
            time.sleep(0.02)
            totals = drain_totals(drain)
            if totals["min_frames"] >= logged_events + 1:
                break
        elapsed = time.monotonic() - started
        served = totals["bytes"]
        drain.send_signal(signal.SIGINT)
        drain.wait(timeout=30)
        after = scrape(t.port)
        mem = memory_kib(t.proc.pid)
        lag = after.get('kestrelix_translator_events_dropped_total{reason="ipc_lag"}', 0) - \
            before.get('kestrelix_translator_events_dropped_total{reason="ipc_lag"}', 0)
        for r in live + filtered:
            r.close()
        t.stop()
        paced.send_signal(signal.SIGINT)
        paced.wait()
        print(f"log {log_bytes / 2**20:.0f} MiB in the page cache; live relay {args.rate:g} msg/s; "
              f"{args.live} live, {args.filtered} filtered (100 DIDs), {args.catching_up} catching up")
        print(f"catch-up: the log's {logged_events:.0f} events, {served / 2**20:.0f} MiB of "
              f"frames, in {elapsed:.2f} s = "
              f"{served / elapsed / 1e9:.2f} GB/s in all, "
              f"{served / elapsed / 1e9 / args.catching_up:.2f} GB/s per catching-up subscriber")
        print(f"live subscribers: {sum(r.frames for r in live)} events, "
              f"{sum(r.controls for r in live)} control frames (1 answer each), "
              f"lag drops {lag:.0f}")
        print(f"translator RSS {mem['VmRSS'] / 1024:.1f} MiB, peak {mem['VmHWM'] / 1024:.1f} MiB")
    finally:
        if args.keep:
            print(f"(kept {work})", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
