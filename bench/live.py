#!/usr/bin/python3
"""What an event costs kestrelix-translator at the rates a live relay sends.

For each paced rate (messages/s of generated traffic from kestrelix-replay)
and each build, one run: the relay, the translator and one subscriber
(kestrelix-drain in latency mode). After a warm-up it takes, over a window,
the translator's CPU time (the sum of its threads' /proc schedstat run time,
nanoseconds) per event emitted; then, over a second window, its system calls
per message received (perf stat -e raw_syscalls:sys_enter on the process, kept
apart so that counting them costs nothing in the CPU window); and, over both,
the delay from the relay's send to the subscriber's read of every event (the
generating relay writes each message's send time to the microsecond into its
commit's rev or its frame's time), p50 and p99.

Two builds, --old and --new, run one after the other for every rate and
round, the order swapped each round, so that both see the same minutes of a
shared machine. The relay and the subscriber come from --tools (the new
build by default): only the translator differs. --set adds [translator] keys
to the new build's configuration only; --event-log gives the old, the new or
both builds an event log.

Prints per rate and build the medians over the rounds, and the new build's
CPU per event as a share of the old one's (the median of the per-round
ratios).
"""
import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import LAG, Stack, read_line, scrape  # noqa: E402

EMITTED = "kestrelix_translator_events_emitted_total"
RECEIVED = "kestrelix_translator_events_received_total"


def cpu_ns(pid):
    """Run time of all of a process's threads so far, in nanoseconds."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended between the listing and the read
    return total


def count_syscalls(perf, pid, seconds):
    """System calls the process makes in the next `seconds`."""
    with tempfile.NamedTemporaryFile("r", suffix=".perf") as out:
        subprocess.run([perf, "stat", "-x", ",", "-o", out.name, "-e", "raw_syscalls:sys_enter",
                        "-p", str(pid), "--", "sleep", f"{seconds:g}"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in out.read().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter":
                return int(fields[0])
    raise RuntimeError("perf stat printed no count for raw_syscalls:sys_enter")


def translator_path(build):
    return os.path.join(build, "kestrelix-translator", "kestrelix-translator")


def live_run(args, build, settings, rate, event_log=False):
    run = argparse.Namespace(
        translator=translator_path(build),
        replay=os.path.join(args.tools, "tools", "kestrelix-replay"),
        drain=os.path.join(args.tools, "tools", "kestrelix-drain"),
        capture=None, broadcast_buffer=args.broadcast_buffer, warmup=args.warmup,
        seconds=args.seconds + args.syscall_seconds, keep=args.keep, settings=settings)
    stack = Stack(run, 1, rate=rate, latency=True, event_log=event_log)
    try:
        pid = stack.translator.pid
        time.sleep(args.warmup)
        t0, cpu0, m0 = time.monotonic(), cpu_ns(pid), scrape(stack.metrics_port)
        time.sleep(args.seconds)
        t1, cpu1, m1 = time.monotonic(), cpu_ns(pid), scrape(stack.metrics_port)
        syscalls = count_syscalls(args.perf, pid, args.syscall_seconds)
        m2 = scrape(stack.metrics_port)
        drained = None
        while drained is None:
            line = read_line(stack.drain, 30, "kestrelix-drain")
            if line.startswith("{"):
                drained = json.loads(line)
    finally:
        stack.stop()
    events = m1.get(EMITTED, 0.0) - m0.get(EMITTED, 0.0)
    messages = m1.get(RECEIVED, 0.0) - m0.get(RECEIVED, 0.0)
    syscall_messages = m2.get(RECEIVED, 0.0) - m1.get(RECEIVED, 0.0)
    if events <= 0 or syscall_messages <= 0:
        raise RuntimeError("no events in the window")
    sent = drained.get("latency_from_send_ms") or {}
    received = drained.get("latency_from_receive_ms") or {}
    return {
        "rate": rate,
        "messages_per_s": messages / (t1 - t0),
        "events_per_s": events / (t1 - t0),
        "cpu_us_per_event": (cpu1 - cpu0) / 1e3 / events,
        "translator_cores": (cpu1 - cpu0) / 1e9 / (t1 - t0),
        "syscalls_per_message": syscalls / syscall_messages,
        "send_p50_ms": sent.get("p50"),
        "send_p99_ms": sent.get("p99"),
        "send_max_ms": sent.get("max"),
        "receive_p99_ms": received.get("p99"),
        "latency_samples": sent.get("count", 0),
        "lag_lost": m2.get(LAG, 0.0),
    }


def median(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(values) if values else float("nan")


def print_table(results, rates, args):
    print(f"paced generated traffic, one subscriber; CPU over {args.seconds:g} s and system calls "
          f"over {args.syscall_seconds:g} s after a {args.warmup:g} s warm-up; medians of "
          f"{args.rounds} interleaved round(s)")
    if args.set:
        print(f"new build's settings: {'; '.join(args.set)}")
    if args.event_log != "none":
        print(f"with an event log: {args.event_log} build(s)")
    print(f"{'msgs/s':>6} {'build':>5} {'events/s':>8} {'us/event':>8} {'new/old':>7} "
          f"{'syscalls/msg':>12} {'p50 ms':>6} {'p99 ms':>6} {'max ms':>7} {'cores':>5} "
          f"{'lag lost':>8}")
    for rate in rates:
        ratios = [n["cpu_us_per_event"] / o["cpu_us_per_event"]
                  for o, n in zip(results[("old", rate)], results[("new", rate)])]
        for build in ("old", "new"):
            rows = results[(build, rate)]
            share = f"{statistics.median(ratios):.3f}" if build == "new" and ratios else "-"
            print(f"{rate:>6g} {build:>5} {median(rows, 'events_per_s'):>8.0f} "
                  f"{median(rows, 'cpu_us_per_event'):>8.2f} {share:>7} "
                  f"{median(rows, 'syscalls_per_message'):>12.2f} "
                  f"{median(rows, 'send_p50_ms'):>6.3f} {median(rows, 'send_p99_ms'):>6.3f} "
                  f"{median(rows, 'send_max_ms'):>7.2f} {median(rows, 'translator_cores'):>5.3f} "
                  f"{sum(r['lag_lost'] for r in rows):>8.0f}")
    print("us/event: translator CPU (all threads) per event emitted; new/old: the new build's "
          "figure over the old one's, median of the per-round ratios; syscalls/msg: system "
          "calls per message received; p50, p99, max: relay send to subscriber read over every "
          "event; cores: translator CPU seconds per second.")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--old", required=True, help="build directory of the old translator")
    p.add_argument("--new", required=True, help="build directory of the new translator")
    p.add_argument("--tools", help="build directory of kestrelix-replay and kestrelix-drain "
                   "(--new)")
    p.add_argument("--rates", default="100,500,2000,5000",
                   help="comma-separated messages/s (100,500,2000,5000)")
    p.add_argument("--seconds", type=float, default=20, help="CPU window per run (20)")
    p.add_argument("--syscall-seconds", type=float, default=5,
                   help="system call window per run, after the CPU window (5)")
    p.add_argument("--warmup", type=float, default=3, help="seconds before the windows (3)")
    p.add_argument("--rounds", type=int, default=1, help="interleaved rounds (1)")
    p.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                   help="a [translator] setting for the new build, as TOML (repeatable)")
    p.add_argument("--broadcast-buffer", type=int, default=10000,
                   help="both translators' broadcast_buffer (10000, the default)")
    p.add_argument("--event-log", choices=("none", "old", "new", "both"), default="none",
                   help="which builds run with an event log in their working directory (none)")
    p.add_argument("--perf", default="perf", help="the perf executable (perf)")
    p.add_argument("--json", action="store_true", help="also print each run as a JSON line")
    p.add_argument("--keep", action="store_true", help="keep each run's logs")
    args = p.parse_args()
    args.tools = args.tools or args.new
    rates = [float(x) for x in args.rates.split(",") if x]
    new_settings = [s.replace("=", " = ", 1) for s in args.set]

    results = {(build, rate): [] for build in ("old", "new") for rate in rates}
    for i in range(args.rounds):
        for rate in rates:
            order = ("old", "new") if i % 2 == 0 else ("new", "old")
            for build in order:
                print(f"round {i + 1}/{args.rounds}, {rate:g} messages/s, {build}", file=sys.stderr)
                directory, settings = (args.old, []) if build == "old" else (args.new, new_settings)
                row = live_run(args, directory, settings, rate,
                               event_log=args.event_log in (build, "both"))
                row["build"] = build
                results[(build, rate)].append(row)
                if args.json:
                    print(json.dumps(row), flush=True)
    print_table(results, rates, args)


if __name__ == "__main__":
    main()
