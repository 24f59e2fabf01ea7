#!/usr/bin/python3
"""A long run of the service under steady load, for leaks and losses.

The replay relay generates traffic at a high rate; the translator reads it;
four subscribers read every event as fast as they can; every --restart-secs
the relay is stopped (SIGTERM and SIGKILL in turn) and started again on the
same port. Every --sample-secs the translator's RSS and descriptor count are
sampled. At the end it prints the figures and exits non-zero when the
translator crashed, its RSS grew beyond --rss-growth-mib after the warm-up,
its descriptors grew, or a subscriber lost events.

How losses are told apart:
- At the Unix socket: every subscriber is connected before the first event
  and stays to the end, so it must receive exactly events_emitted_total
  (which counts re-sent events again). The difference is a loss; the
  translator counts those as events_dropped_total{reason="ipc_lag"}.
- Across reconnects: a restarted relay resumes after the cursor the
  translator sends, and the translator's cursor only ever holds a seq it has
  processed. After each stop the soak reads the newest seq the translator
  processed (cursor_seq) and the cursor the new relay was asked for: a cursor
  above that seq would be a gap (lost frames); at or below it the frames in
  between are sent twice, which is the allowed cost of a reconnect, and they
  are counted as re-sent frames. Identity and account events carry their seq:
  per subscriber those must increase, stepping back only once per reconnect.

Usage: soak.py --translator PATH --replay PATH [--minutes 10] [--rate 2000]
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import (  # noqa: E402
    SubscriberThread,
    fd_count,
    log_fields,
    metric_values,
    poll_until,
    rss_kib,
    translator_config,
)



class Subscriber(SubscriberThread):
    """Counts every frame; decodes the identity and account events, whose seq
    shows where a relay resent frames."""

    def __init__(self, path):
        super().__init__(path)
        self.step_backs, self.last_seq = 0, None
        self.start()

    def on_payload(self, payload):
        if b'"kind":"commit"' not in payload[:200]:
            event = json.loads(payload)
            seq = event[event["kind"]]["seq"]
            if self.last_seq is not None and seq <= self.last_seq:
                self.step_backs += 1
            self.last_seq = seq


class Soak:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="kestrelix-soak.")
        self.relay_log = os.path.join(self.dir, "relay.log")
        self.relay = None
        # The relay picks its port, and every restart comes back on it. It is
        # stopped until the subscribers are in place, with the translator's
        # connection waiting in its backlog.
        self.relay_port = 0
        self.start_relay()
        self.relay.send_signal(signal.SIGSTOP)
        self.metrics_port = None  # from the translator's log, once it has bound it
        self.socket_path = os.path.join(self.dir, "events.sock")
        config = os.path.join(self.dir, "config.toml")
        with open(config, "w") as f:
            f.write(translator_config({
                "upstream_url": f"ws://127.0.0.1:{self.relay_port}/xrpc/stream",
                "cursor_path": f"{self.dir}/state/cursor",
                "ipc_socket_path": self.socket_path,
                "cursor_flush_secs": 1,
                "reconnect_min_delay_ms": 100,
                "reconnect_max_delay_ms": 2000,
            }))
        self.log_path = os.path.join(self.dir, "translator.log")
        self.log = open(self.log_path, "w")
        self.translator = subprocess.Popen([args.translator, "--config", config],
                                           stdout=self.log, stderr=subprocess.STDOUT)
        self.failures = []
        self.restarts = []  # (signal, newest seq processed, cursor asked for)

    def records(self, message):
        """The fields of the translator's log records with this message."""
        return [f for f in log_fields(self.log_path) if f.get("message") == message]

    def logged(self, message):
        return len(self.records(message))

    def bound_metrics_port(self):
        """The metrics port from the translator's log, or None before it is bound."""
        bound = self.records("metrics endpoint bound")
        return int(bound[0]["addr"].rsplit(":", 1)[1]) if bound else None

    def metrics(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics",
                                        timeout=5) as r:
                text = r.read().decode()
        except OSError:
            return None
        return metric_values(text)

    def total(self, m, family):
        return sum(v for k, v in m.items() if k.startswith(family + "{"))

    def health(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/health",
                                        timeout=5) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code
        except OSError:
            return 0

    def start_relay(self):
        log = open(self.relay_log, "a")
        self.relay = subprocess.Popen(
            [self.args.replay, "--generate", "--rate", str(self.args.rate), "--listen",
             f"127.0.0.1:{self.relay_port}", "--path", "/xrpc/stream"],
            stdout=subprocess.PIPE, stderr=log)
        log.close()
        line = self.relay.stdout.readline().decode()
        m = re.match(r"listening port=(\d+) ", line)
        if not m:
            raise SystemExit(f"the relay did not start: {line!r}")
        self.relay_port = int(m.group(1))

    def stop_relay(self, sig):
        self.relay.send_signal(sig)
        self.relay.wait(timeout=10)
        self.relay.stdout.close()

    def relay_cursors(self):
        with open(self.relay_log) as f:
            return re.findall(r"connected to \S+ \(cursor (\S+)\)", f.read())

    def alive(self):
        if self.translator.poll() is None:
            return True
        if not any("crashed" in f for f in self.failures):
            self.failures.append(f"the translator crashed: exit status {self.translator.returncode}")
        return False

    def restart_relay(self, sig):
        self.stop_relay(sig)
        if not poll_until(lambda: self.health() == 503, 15):
            self.failures.append("the translator did not notice the relay going away")
        m = self.metrics() or {}
        newest = int(m.get("kestrelix_translator_cursor_seq", 0))
        before = len(self.relay_cursors())
        time.sleep(1)
        self.start_relay()
        if not poll_until(lambda: len(self.relay_cursors()) > before and self.health() == 200, 30):
            self.failures.append("the translator did not reconnect after a relay restart")
            return
        asked = self.relay_cursors()[before]
        asked = int(asked) if asked != "none" else None
        self.restarts.append((signal.Signals(sig).name, newest, asked))
        if asked is None or asked > newest:
            self.failures.append(f"a gap across a reconnect: newest seq {newest}, resumed after {asked}")

    def run(self):
        a = self.args
        if not poll_until(lambda: self.bound_metrics_port() is not None, 15):
            raise SystemExit("the translator did not start")
        self.metrics_port = self.bound_metrics_port()
        if not poll_until(lambda: os.path.exists(self.socket_path) and self.health() != 0, 15):
            raise SystemExit("the translator did not start")
        subs = [Subscriber(self.socket_path) for _ in range(a.subscribers)]
        # Only the events published after the translator accepted a subscriber reach it.
        if not poll_until(lambda: self.logged("IPC subscriber connected") == a.subscribers, 15):
            raise SystemExit("the translator did not accept the subscribers")
        self.relay.send_signal(signal.SIGCONT)
        start = time.monotonic()
        end = start + a.minutes * 60
        next_sample, next_restart = start + a.sample_secs, start + a.restart_secs
        samples = []  # (seconds, RSS KiB, descriptors)
        signals = [signal.SIGTERM, signal.SIGKILL]
        while time.monotonic() < end and self.alive():
            now = time.monotonic()
            if now >= next_sample:
                samples.append((round(now - start), rss_kib(self.translator.pid),
                                fd_count(self.translator.pid)))
                print("t=%4ds RSS %6d KiB  fds %3d  emitted %9d  received %s" % (
                    samples[-1] + (self.total(self.metrics() or {},
                                              "kestrelix_translator_events_emitted_total"),
                                   [s.count for s in subs])), flush=True)
                next_sample += a.sample_secs
            if now >= next_restart and now + 15 < end:
                self.restart_relay(signals[len(self.restarts) % 2])
                next_restart += a.restart_secs
            time.sleep(0.2)

        self.stop_relay(signal.SIGTERM)
        alive = self.alive()
        m = {}
        if alive:
            poll_until(lambda: self.health() == 503, 15)
            m = self.metrics() or {}
            emitted = self.total(m, "kestrelix_translator_events_emitted_total")
            poll_until(lambda: all(s.count >= emitted for s in subs), 20)
            final = (round(time.monotonic() - start), rss_kib(self.translator.pid),
                     fd_count(self.translator.pid))
            self.translator.send_signal(signal.SIGINT)
            status = self.translator.wait(timeout=15)
            if status != 0:
                self.failures.append(f"the translator exited with {status} on SIGINT")
        self.log.close()
        self.report(m, subs, samples, final if alive else None)
        return 1 if self.failures else 0

    def report(self, m, subs, samples, final):
        a = self.args
        emitted = self.total(m, "kestrelix_translator_events_emitted_total")
        received = self.total(m, "kestrelix_translator_events_received_total")
        lag = m.get('kestrelix_translator_events_dropped_total{reason="ipc_lag"}', 0)
        errors = m.get('kestrelix_translator_upstream_reconnects_total{cause="error"}', 0)
        clean = m.get('kestrelix_translator_upstream_reconnects_total{cause="clean_eof"}', 0)
        resent = sum(newest - asked for _, newest, asked in self.restarts if asked is not None)
        print()
        print(f"soak: {a.minutes} min, relay at {a.rate} messages/s, {len(subs)} subscribers, "
              f"state in {self.dir}")
        print(f"frames received         {received:.0f}")
        print(f"events emitted          {emitted:.0f}")
        for i, s in enumerate(subs):
            lost = emitted - s.count
            print(f"subscriber {i}            {s.count} received, {lost:.0f} lost, "
                  f"{s.step_backs} seq step-backs")
            if lost > 0:
                self.failures.append(f"subscriber {i} lost {lost:.0f} events")
            if s.step_backs > len(self.restarts):
                self.failures.append(f"subscriber {i}: {s.step_backs} step-backs for "
                                     f"{len(self.restarts)} reconnects")
        print(f"ipc_lag drops           {lag:.0f}")
        print(f"relay restarts          {len(self.restarts)} "
              f"({', '.join(sig for sig, _, _ in self.restarts)})")
        print(f"reconnects              {errors:.0f} after errors, {clean:.0f} clean")
        print(f"frames re-sent          {resent} across reconnects (cursor behind the newest seq)")
        warm = [s for s in samples if s[0] >= a.warmup_secs]
        if final:
            samples = samples + [final]
        if warm and final:
            growth = (final[1] - warm[0][1]) / 1024
            peak = max(s[1] for s in samples)
            print(f"RSS                     {warm[0][1]} KiB after warm-up (t={warm[0][0]}s), "
                  f"{final[1]} KiB at the end, peak {peak} KiB, growth {growth:+.1f} MiB")
            print(f"descriptors             {warm[0][2]} after warm-up, {final[2]} at the end, "
                  f"max {max(s[2] for s in samples)}")
            if growth > a.rss_growth_mib:
                self.failures.append(f"RSS grew {growth:.1f} MiB after the warm-up")
            if final[2] > warm[0][2] + 2:
                self.failures.append(f"descriptors grew from {warm[0][2]} to {final[2]}")
        for f in self.failures:
            print(f"FAIL: {f}")
        print("soak: " + ("FAILED" if self.failures else "passed"))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--translator", required=True)
    p.add_argument("--replay", required=True)
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--rate", type=int, default=2000)
    p.add_argument("--subscribers", type=int, default=4)
    p.add_argument("--restart-secs", type=float, default=60)
    p.add_argument("--sample-secs", type=float, default=10)
    p.add_argument("--warmup-secs", type=float, default=60)
    p.add_argument("--rss-growth-mib", type=float, default=64)
    soak = Soak(p.parse_args())
    try:
        sys.exit(soak.run())
    finally:
        for proc in (soak.relay, soak.translator):
            if proc is not None and proc.poll() is None:
                proc.kill()


if __name__ == "__main__":
    main()
