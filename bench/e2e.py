#!/usr/bin/python3
"""End-to-end throughput and latency of kestrelix-translator on this machine.

Throughput (the default): a local kestrelix-replay serves generated traffic
(or a capture, looped) as fast as the translator reads it; N subscribers
(kestrelix-drain) read the Unix socket as fast as they can. After a warm-up,
over a fixed window, it reads the translator's CPU time (/proc/PID/stat), its
memory (/proc/PID/status) and its /metrics counters, and prints per N: events/s,
input MB/s (message bytes, MB = 1e6 bytes), translator CPU per event and per
input byte, the CPU per event each subscriber beyond the first adds, resident
memory and events lost to subscriber lag. With --bench and --capture, the
window is cut into slices; between two, the relay is paused and
kestrelix-bench's decode+encode benchmark runs on the same capture, and the row
also gives the translator's CPU per input byte as a multiple of that one's
mean. A shared machine's speed drifts within seconds: taken apart, the two
figures would drift apart with it.

Filtered subscribers (--filtered COUNTS): the rows vary instead how many
subscribers of the subscribe socket are connected besides the drain's, each
asking for a DID no event carries, so that none receives anything; the row
gives the translator CPU per event each of them adds (against the row with
none). They measure what matching and not waking cost.

Latency (--latency): the relay paces generated traffic at --rate messages/s,
one subscriber takes, for every event, its read time minus the event's
time_us (the translator's receive time, microseconds) and, for identity and
account events, its read time minus the frame's "time" (the relay's send
time, milliseconds), and prints p50/p99/p999 in milliseconds.

Every process runs on this machine and talks over loopback and a Unix socket;
each run stops by itself.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """utime + stime of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def wait_idle(pid, limit=5.0):
    """Waits until the process has used no CPU for 0.1 s (at most `limit` s),
    as the translator does once it has taken what the socket held."""
    deadline = time.monotonic() + limit
    before = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = cpu_seconds(pid)
        if now == before:
            return
        before = now


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


METRIC_LINE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})?\s+(\S+)")


def scrape(port):
    """The /metrics counters: {name: total over labels, name{labels}: value}."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        text = r.read().decode()
    out = {}
    for line in text.splitlines():
        m = METRIC_LINE.match(line)
        if not m:
            continue
        name, labels, value = m.group(1), m.group(2) or "", float(m.group(3))
        out[name] = out.get(name, 0.0) + value
        if labels:
            out[name + labels] = value
    return out


def read_line(proc, timeout, what):
    """One line of a child's standard output, or an error after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or proc.poll() is not None and not select.select([proc.stdout], [], [], 0)[0]:
            raise RuntimeError(f"{what}: no output (exit status {proc.poll()})")
        if select.select([proc.stdout], [], [], min(left, 0.2))[0]:
            line = proc.stdout.readline()
            if line:
                return line.decode().strip()


def drain_totals(drain):
    drain.send_signal(signal.SIGUSR1)
    while True:
        line = read_line(drain, 10, "kestrelix-drain")
        if line.startswith("{"):
            return json.loads(line)


class Stack:
    """A relay, the translator and a drain, started in that order."""

    def __init__(self, args, subscribers, rate, latency=False, filtered=0, event_log=False):
        self.args = args
        self.filtered = []
        self.work = tempfile.mkdtemp(prefix="kestrelix-e2e.")
        self.procs = []
        source = ["--capture", args.capture, "--loop"] if args.capture else ["--generate"]
        self.relay = self.start(
            [args.replay, *source, "--rate", str(rate), "--listen", "127.0.0.1:0"], "replay"
        )
        line = read_line(self.relay, 30, "kestrelix-replay")
        url = re.search(r"url=(\S+)", line).group(1)
        self.socket_path = os.path.join(self.work, "events.sock")
        subscribe_path = os.path.join(self.work, "subscribe.sock")
        config = os.path.join(self.work, "config.toml")
        # More [translator] keys ("key = value"), as bench/live.py gives the build under test.
        settings = "".join(f"{line}\n" for line in getattr(args, "settings", ()))
        with open(config, "w") as f:
            f.write(
                f"""[logging]
level = "warn,kestrelix_translator=info,kestrelix_translator::=warn"
[translator]
upstream_url = "{url}"
cursor_path = "{os.path.join(self.work, 'cursor')}"
ipc_socket_path = "{self.socket_path}"
broadcast_buffer = {args.broadcast_buffer}
{f'subscribe_socket_path = "{subscribe_path}"' if getattr(args, "filtered", None) else ""}
{settings}[translator.metrics]
bind = "127.0.0.1:0"
"""
            )
            if event_log:
                f.write(f'[translator.event_log]\npath = "{os.path.join(self.work, "event-log")}"\n'
                        f'max_bytes = {4 << 30}\n')
        self.translator = self.start([args.translator, "--config", config], "translator")
        # The system picks the metrics port; the translator logs the address it
        # bound. The filter passes the program's own INFO records (start-up and
        # end) and WARN and above of its parts (the "::" targets).
        self.metrics_port = None
        deadline = time.monotonic() + 30
        while not os.path.exists(self.socket_path) or self.metrics_port is None:
            if time.monotonic() > deadline or self.translator.poll() is not None:
                raise RuntimeError(f"the translator did not start; see {self.work}/translator.log")
            time.sleep(0.05)
            with open(os.path.join(self.work, "translator.log")) as f:
                m = re.search(r" metrics endpoint bound addr=\S+:(\d+)$", f.read(), re.M)
            self.metrics_port = int(m.group(1)) if m else None
        drain_args = [args.drain, "--socket", self.socket_path, "--subscribers", str(subscribers)]
        if latency:
            drain_args += ["--latency", "--warmup", str(args.warmup),
                           "--seconds", str(args.warmup + args.seconds)]
        self.drain = self.start(drain_args, "drain", stdout=subprocess.PIPE)
        line = read_line(self.drain, 30, "kestrelix-drain")
        if not line.startswith("connected"):
            raise RuntimeError(f"kestrelix-drain: {line}")
        request = b'{"dids":["did:example:nobody"]}'
        for _ in range(filtered):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(subscribe_path)
            sock.sendall(struct.pack("<I", len(request)) + request)
            sock.settimeout(30)
            answer = sock.recv(4096)
            if b'"accepted"' not in answer:
                raise RuntimeError(f"a filtered subscriber was not accepted: {answer!r}")
            self.filtered.append(sock)

    def start(self, argv, name, stdout=None):
        log = open(os.path.join(self.work, f"{name}.log"), "wb")
        proc = subprocess.Popen(
            argv,
            stdout=stdout or (subprocess.PIPE if name == "replay" else log),
            stderr=log,
            env={**os.environ, "NO_COLOR": "1"},
        )
        self.procs.append(proc)
        return proc

    def stop(self):
        for sock in self.filtered:
            sock.close()
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if self.args.keep:
            print(f"  (logs in {self.work})", file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def sample(stack):
    return {
        "t": time.monotonic(),
        "translator_cpu": cpu_seconds(stack.translator.pid),
        "relay_cpu": cpu_seconds(stack.relay.pid),
        "drain_cpu": cpu_seconds(stack.drain.pid),
        "metrics": scrape(stack.metrics_port),
        "drain": drain_totals(stack.drain),
    }


def shift(start, paused, resumed):
    """The start sample moved on by what changed between paused and resumed,
    so that deltas against it leave that gap out."""
    if isinstance(start, dict):
        return {k: shift(start.get(k, 0.0), paused.get(k, 0.0), resumed.get(k, 0.0))
                for k in set(start) | set(resumed)}
    return start + resumed - paused


LAG = 'kestrelix_translator_events_dropped_total{reason="ipc_lag"}'


def throughput_run(args, n, filtered=0, event_log=False):
    """One run's figures; with --bench, the window is cut into slices and the
    relay is paused between them while decode+encode runs alone, so both
    figures come from the same minutes of this machine's varying speed."""
    stack = Stack(args, n, rate=0, filtered=filtered, event_log=event_log)
    slices = args.slices if args.bench and args.capture else 1
    references = []
    try:
        time.sleep(args.warmup)
        a = sample(stack)
        for i in range(slices):
            if i > 0:
                time.sleep(0.5)  # the relay's sends and the translator's reads resume
                a = shift(a, b, sample(stack))
            time.sleep(args.seconds / slices)
            b = sample(stack)
            if slices > 1:
                stack.relay.send_signal(signal.SIGSTOP)
                try:
                    wait_idle(stack.translator.pid)
                    references.append(decode_encode_ns_per_byte(args, args.seconds / slices / 2))
                finally:
                    stack.relay.send_signal(signal.SIGCONT)
        mem = memory_kib(stack.translator.pid)
    finally:
        stack.stop()
    dt = b["t"] - a["t"]

    def delta(name):
        return b["metrics"].get(name, 0.0) - a["metrics"].get(name, 0.0)

    events = delta("kestrelix_translator_events_emitted_total")
    in_bytes = delta("kestrelix_translator_upstream_bytes_received_total")
    messages = delta("kestrelix_translator_events_received_total")
    cpu = b["translator_cpu"] - a["translator_cpu"]
    frames = b["drain"]["frames"] - a["drain"]["frames"]
    if events <= 0:
        raise RuntimeError("no events in the window")
    return {
        "subscribers": n,
        "filtered": filtered,
        "event_log": "on" if event_log else "off",
        "seconds": dt,
        "messages_per_s": messages / dt,
        "events_per_s": events / dt,
        "input_MB_per_s": in_bytes / 1e6 / dt,
        "cpu_us_per_event": cpu * 1e6 / events,
        "cpu_ns_per_input_byte": cpu * 1e9 / in_bytes,
        "translator_cores": cpu / dt,
        "relay_cores": (b["relay_cpu"] - a["relay_cpu"]) / dt,
        "drain_cores": (b["drain_cpu"] - a["drain_cpu"]) / dt,
        "rss_MiB": mem.get("VmRSS", 0) / 1024,
        "hwm_MiB": mem.get("VmHWM", 0) / 1024,
        "lag_lost": delta(LAG),
        "lag_lost_total": b["metrics"].get(LAG, 0.0),
        # Frames the subscribers read in the window, per event emitted and subscriber.
        "delivered_ratio": frames / (events * n),
        "decode_encode_ns_per_byte": statistics.mean(references) if references else None,
    }


def latency_run(args):
    stack = Stack(args, 1, rate=args.rate, latency=True)
    try:
        out = None
        deadline = time.monotonic() + args.warmup + args.seconds + 30
        while out is None:
            line = read_line(stack.drain, max(1, deadline - time.monotonic()), "kestrelix-drain")
            if line.startswith("{"):
                out = json.loads(line)
        m = scrape(stack.metrics_port)
    finally:
        stack.stop()
    out["lag_lost_total"] = m.get(LAG, 0.0)
    out["messages_received"] = m.get("kestrelix_translator_events_received_total", 0.0)
    return out


def decode_encode_ns_per_byte(args, seconds=2.0):
    """CPU ns per input byte of decode+encode alone, on the capture."""
    env = dict(os.environ, KESTRELIX_BENCH_CAPTURE=args.capture)
    out = subprocess.run([args.bench, "--benchmark_filter=^BM_DecodeAndEncode$",
                          f"--benchmark_min_time={seconds:g}", "--benchmark_format=json"],
                         env=env, check=True, capture_output=True, text=True).stdout
    return 1000.0 / json.loads(out)["benchmarks"][0]["input_MB"]


def median_row(rows):
    out = {}
    for key in rows[0]:
        values = [r[key] for r in rows]
        out[key] = statistics.median(values) if isinstance(values[0], (int, float)) else values[0]
    out["runs"] = len(rows)
    return out


def print_throughput(results, source):
    print(f"source: {source}; window {results[0]['seconds']:.1f} s after the warm-up; "
          f"median of {results[0]['runs']} run(s) per row")
    ratio = "ratio" in results[0]
    logs = len({r["event_log"] for r in results}) > 1
    head = ((f"{'log':>3} " if logs else "") + f"{'subs':>4} {'events/s':>9} {'msgs/s':>8} {'MB/s':>6} {'us/event':>8} "
            f"{'ns/byte':>7} " + (f"{'x d+e':>5} " if ratio else "") +
            f"{'+us/ev/sub':>10} {'tr cores':>8} {'relay':>5} {'drain':>5} "
            f"{'RSS MiB':>7} {'HWM MiB':>7} {'lag lost':>8} {'delivered':>9}")
    print(head)
    for r in results:
        base = next((b for b in results if b["subscribers"] == 1
                     and b["event_log"] == r["event_log"]), None)
        extra = "-"
        if base is not None and r["subscribers"] > 1:
            extra = f"{(r['cpu_us_per_event'] - base['cpu_us_per_event']) / (r['subscribers'] - 1):.3f}"
        print((f"{r['event_log']:>3} " if logs else "") +
              f"{r['subscribers']:>4} {r['events_per_s']:>9.0f} {r['messages_per_s']:>8.0f} "
              f"{r['input_MB_per_s']:>6.1f} {r['cpu_us_per_event']:>8.2f} "
              f"{r['cpu_ns_per_input_byte']:>7.2f} " +
              (f"{r['ratio']:>5.2f} " if ratio else "") +
              f"{extra:>10} {r['translator_cores']:>8.2f} "
              f"{r['relay_cores']:>5.2f} {r['drain_cores']:>5.2f} {r['rss_MiB']:>7.1f} "
              f"{r['hwm_MiB']:>7.1f} {r['lag_lost']:>8.0f} {r['delivered_ratio']:>9.3f}")
    print("us/event, ns/byte: translator CPU (user+system) per event emitted and per input byte; "
          + ("x d+e: ns/byte over decode+encode's ns/byte (kestrelix-bench, between the "
             "slices of each run; median of the per-run ratios); " if ratio else "") +
          "+us/ev/sub: CPU per event for each subscriber beyond the first (against 1 subscriber); "
          "cores: CPU seconds per second of the translator, relay and drain; lag lost: events "
          "the subscribers lost to lag in the window; delivered: frames read per event and "
          "subscriber.")


def print_filtered(results, source):
    print(f"source: {source}; window {results[0]['seconds']:.1f} s after the warm-up; "
          f"median of {results[0]['runs']} run(s) per row; {results[0]['subscribers']} "
          "subscriber(s) of the events socket in every row")
    print(f"{'filtered':>8} {'events/s':>9} {'us/event':>8} {'+us/ev/filtered':>15} "
          f"{'tr cores':>8} {'RSS MiB':>7}")
    base = next((r for r in results if r["filtered"] == 0), None)
    for r in results:
        extra = "-"
        if base is not None and r["filtered"] > 0:
            extra = f"{(r['cpu_us_per_event'] - base['cpu_us_per_event']) / r['filtered']:.4f}"
        print(f"{r['filtered']:>8} {r['events_per_s']:>9.0f} {r['cpu_us_per_event']:>8.2f} "
              f"{extra:>15} {r['translator_cores']:>8.2f} {r['rss_MiB']:>7.1f}")
    print("+us/ev/filtered: translator CPU per event for each filtered subscriber (against "
          "the row with none).")


def print_latency(results, rate):
    def fmt(key):
        rows = [r[key] for r in results if r.get(key)]
        if not rows:
            return "no samples"
        p = {q: statistics.median(r[q] for r in rows) for q in ("p50", "p99", "p999", "max")}
        count = sum(r["count"] for r in rows)
        return (f"p50 {p['p50']:.3f}  p99 {p['p99']:.3f}  p999 {p['p999']:.3f}  "
                f"max {p['max']:.3f} ms ({count} events)")

    print(f"latency at {rate:g} messages/s, one subscriber, median of {len(results)} run(s)")
    print(f"  translator receive (time_us) -> subscriber read: {fmt('latency_from_receive_ms')}")
    print(f"  relay send (frame time, ms resolution; identity and account events) -> subscriber "
          f"read: {fmt('latency_from_frame_time_ms')}")
    lost = sum(r["lag_lost_total"] for r in results)
    print(f"  events lost to lag: {lost:.0f}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--translator", required=True, help="the kestrelix-translator executable")
    p.add_argument("--replay", required=True, help="the kestrelix-replay executable")
    p.add_argument("--drain", required=True, help="the kestrelix-drain executable")
    p.add_argument("--subscribers", default="1,4,16,64",
                   help="comma-separated subscriber counts (default 1,4,16,64)")
    p.add_argument("--seconds", type=float, default=10, help="measured window per run (10)")
    p.add_argument("--warmup", type=float, default=3, help="seconds before the window (3)")
    p.add_argument("--runs", type=int, default=3, help="runs per row; rows show medians (3)")
    p.add_argument("--capture", help="loop this capture instead of generating traffic")
    p.add_argument("--broadcast-buffer", type=int, default=10000,
                   help="the translator's broadcast_buffer (10000, its default)")
    p.add_argument("--latency", action="store_true", help="measure latency instead")
    p.add_argument("--rate", type=float, default=5000,
                   help="messages/s of the relay in latency mode (5000)")
    p.add_argument("--bench", help="kestrelix-bench, to relate each run to decode+encode "
                   "alone on the same capture (needs --capture)")
    p.add_argument("--slices", type=int, default=4,
                   help="with --bench, slices of the window with decode+encode run between "
                   "them, the relay paused (4; 1 runs it once, after the run)")
    p.add_argument("--filtered", help="comma-separated counts of subscribers of the subscribe "
                   "socket whose filter passes nothing, one row each, beside the first count "
                   "of --subscribers")
    p.add_argument("--event-log", default="off",
                   help="comma-separated: off, on (the translator with an event log in its "
                   "working directory); with both, each row's runs alternate between them "
                   "(default off)")
    p.add_argument("--set", action="append", default=[], dest="settings", metavar="KEY=VALUE",
                   help="a [translator] setting, as TOML (repeatable)")
    p.add_argument("--json", action="store_true", help="also print each row as a JSON line")
    p.add_argument("--keep", action="store_true", help="keep each run's logs")
    args = p.parse_args()
    if args.slices < 1:
        p.error("--slices must be at least 1")
    if args.capture:
        args.capture = os.path.abspath(args.capture)

    if args.latency:
        results = []
        for i in range(args.runs):
            print(f"latency run {i + 1}/{args.runs}", file=sys.stderr)
            results.append(latency_run(args))
            if args.json:
                print(json.dumps(results[-1]))
        print_latency(results, args.rate)
        return

    counts = [int(x) for x in args.subscribers.split(",") if x]
    if args.filtered:
        plan = [(counts[0], int(x)) for x in args.filtered.split(",") if x]
    else:
        plan = [(n, 0) for n in counts]
    modes = [m == "on" for m in args.event_log.split(",") if m]
    rows = []
    for n, filtered in plan:
        by_mode = {mode: [] for mode in modes}
        for i in range(args.runs):
            for mode in modes:
                runs = by_mode[mode]
                print(f"{n} subscriber(s), {filtered} filtered, event log "
                      f"{'on' if mode else 'off'}, run {i + 1}/{args.runs}", file=sys.stderr)
                runs.append(throughput_run(args, n, filtered, mode))
                if args.bench and args.capture:
                    reference = runs[-1]["decode_encode_ns_per_byte"]
                    if reference is None:
                        reference = decode_encode_ns_per_byte(args)
                        runs[-1]["decode_encode_ns_per_byte"] = reference
                    runs[-1]["ratio"] = runs[-1]["cpu_ns_per_input_byte"] / reference
                if args.json:
                    print(json.dumps(runs[-1]))
        rows += [median_row(by_mode[mode]) for mode in modes]
    source = f"capture {args.capture}, looped" if args.capture else "generated traffic"
    if args.filtered:
        print_filtered(rows, source + ", relay as fast as the translator reads")
    else:
        print_throughput(rows, source + ", relay as fast as the translator reads")


if __name__ == "__main__":
    main()
