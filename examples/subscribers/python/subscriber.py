#!/usr/bin/env python3
"""Prints the events that kestrelix-translator publishes, one line each.

Connects to one of the service's Unix sockets, where every frame is a 4-byte
little-endian payload length followed by that many bytes of JSON, and prints a
summary line per event on standard output. Connection news goes to standard
error. When the service goes away (a restart, a stop) it connects again every
second; events published while it was away are not seen, unless it keeps a
position (--state-file, --since: below).

  subscriber.py --socket /run/kestrelix-translator/events.sock
  subscriber.py --socket events.sock --count 100 --collection app.example.feed.post
  subscriber.py --subscribe-socket subscribe.sock --collection 'app.example.feed.*' --did did:example:alice

--collection (repeatable) keeps only the commit events of those collections;
identity and account events always pass, as with the service's own filter.
On the events socket (--socket) the subscriber filters for itself and a
collection is an exact name. On the subscribe socket (--subscribe-socket) it
writes a request instead, in the same framing, and the service filters: a
collection ending in ".*" is then a prefix of whole segments, and --did
(repeatable) keeps only the events of those accounts. The service answers each
request before any event; a refusal is printed and ends the program with
status 3, without connecting again.

With the service's event log on, --state-file PATH (subscribe socket only)
keeps the subscriber's position in a file: the token TIME_US:COUNT of the last
event printed, written through a temporary file and a rename, at most once a
second while events come, when a connection ends and at exit. A start, and
every reconnection, asks the service to resume from that position, so a
restart of the service or of the subscriber loses nothing. The position is
saved after the events it names are printed, never before: a subscriber that
is killed prints again the events after its last save (at most about a
second's worth), and nothing is missing. --since TIME_US starts in the past
(every event of the messages after that time) when there is no position yet.

  subscriber.py --subscribe-socket subscribe.sock --state-file position --since 0
"""

import argparse
import json
import os
import re
import signal
import socket
import struct
import sys
import time

RETRY_SECS = 1.0
SAVE_SECS = 1.0
EXIT_REFUSED = 3
TOKEN = re.compile(r"[0-9]+:[0-9]+")


class Refused(Exception):
    """The service refused the request; connecting again would not help."""


def frames(sock):
    """Yields the payload of each frame until the service closes the stream,
    and None whenever the socket's timeout (when it has one) passes without a
    byte."""
    # Bytes are kept until they make a whole frame, so frames split across
    # socket reads come out whole.
    pending = bytearray()
    while True:
        try:
            data = sock.recv(1 << 16)
        except socket.timeout:
            yield None
            continue
        if not data:
            return
        pending += data
        start = 0
        while len(pending) - start >= 4:
            (length,) = struct.unpack_from("<I", pending, start)
            end = start + 4 + length
            if len(pending) < end:
                break
            yield bytes(pending[start + 4:end])
            start = end
        del pending[:start]


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def request(collections, dids, start=None):
    """The subscribe socket's request: a member for each filter given, none
    for one not given (which the service takes as "everything"), and where to
    start ({"since": T} or {"resume": TOKEN}; none: the live end)."""
    members = {}
    if collections:
        members["collections"] = collections
    if dids:
        members["dids"] = dids
    members.update(start or {})
    return json.dumps(members, separators=(",", ":"), ensure_ascii=False).encode()


class Position:
    """Where the subscriber stands in the stream: the time_us of the last event
    it printed and how many events of that time it printed (the events of one
    message share a time_us, and messages have increasing ones). Its token,
    TIME_US:COUNT, is what a request's `resume` takes."""

    def __init__(self, path, since):
        self.path = path
        self.time_us = self.count = None
        self.saved = None  # the token in the file
        self.saved_at = time.monotonic()
        # Where to start while no event has been printed: a `since` or a
        # `resume` member, or None for the live end.
        self.start = None if since is None else {"since": since}
        token = self.load() if path else None
        if token:
            time_us, count = token.split(":")
            self.time_us, self.count = int(time_us), int(count)
            self.saved = token

    def load(self):
        """The token in the state file, None when there is none yet."""
        try:
            with open(self.path) as f:
                text = f.read().strip()
        except FileNotFoundError:
            return None
        if text and not TOKEN.fullmatch(text):
            raise ValueError(f"{self.path} does not hold a position (TIME_US:COUNT): {text[:80]!r}")
        return text or None

    def token(self):
        return None if self.time_us is None else f"{self.time_us}:{self.count}"

    def request_start(self):
        """The start member of the next connection's request. A subscriber
        that starts at the live end and has printed nothing when it connects
        again asks for the messages from its first connection on, not for
        the new live end."""
        if self.time_us is not None:
            return {"resume": self.token()}
        if self.start is None:
            self.start = {"since": time.time_ns() // 1000 - 1}
            return None
        return self.start

    def printed(self, time_us):
        """Counts an event printed (and flushed)."""
        if time_us == self.time_us:
            self.count += 1
        else:
            self.time_us, self.count = time_us, 1

    def save(self, every=0.0):
        """Writes the token to the state file when it changed, and when
        `every` seconds have passed since the last save. A temporary file
        renamed over the state file: a reader sees the old token or the new."""
        token = self.token()
        if not self.path or token is None or token == self.saved:
            return
        if time.monotonic() - self.saved_at < every:
            return
        temporary = self.path + ".tmp"
        try:
            with open(temporary, "w") as f:
                f.write(token + "\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, self.path)
        except OSError as e:
            print(f"cannot save the position: {e}", file=sys.stderr, flush=True)
            return
        self.saved, self.saved_at = token, time.monotonic()


def refusal(answer):
    """The refusal's reason, member (when named) and message, on one line."""
    line = f'request {answer.get("request", "?")} refused: {answer.get("reason", "no reason given")}'
    if "member" in answer:
        line += f' (member {answer["member"]})'
    if "message" in answer:
        line += f': {answer["message"]}'
    return line


def on_control(answer):
    """Reports one of the service's own frames on standard error: an answer
    to the request or a notice. Raises Refused for a refusal."""
    control = answer["control"]
    if control == "accepted":
        print(f'request {answer.get("request", "?")} accepted', file=sys.stderr, flush=True)
    elif control == "refused":
        raise Refused(refusal(answer))
    elif control == "lagged":
        print(f'lagged: the service dropped {answer.get("missed", "?")} events',
              file=sys.stderr, flush=True)
    elif control == "gap":
        print(f'gap: events of messages after time_us {answer.get("after_us", "?")} and before '
              f'{answer.get("before_us", "?")} may be missing', file=sys.stderr, flush=True)
    else:
        print(f"skipping a control frame of unknown kind {control!r}", file=sys.stderr, flush=True)


def summary(event):
    kind, did = event["kind"], event["did"]
    body = event.get(kind, {})
    if kind == "commit":
        return f'commit {body["operation"]} {body["collection"]}/{body["rkey"]} {did}'
    line = f"{kind} {did}"
    if "seq" in body:
        line += f' seq={body["seq"]}'
    if "handle" in body:
        line += f' handle={body["handle"]}'
    if "active" in body:
        line += f' active={"true" if body["active"] else "false"}'
    if "status" in body:
        line += f' status={body["status"]}'
    return line


def main():
    parser = argparse.ArgumentParser(description="Print kestrelix-translator's events.")
    sockets = parser.add_mutually_exclusive_group(required=True)
    sockets.add_argument("--socket", help="the service's ipc_socket_path")
    sockets.add_argument("--subscribe-socket",
                         help="the service's subscribe_socket_path: the service filters")
    parser.add_argument("--count", type=int, default=0, help="stop after N events (0: never)")
    parser.add_argument("--collection", action="append", default=[],
                        help="print only commits of this collection, or with --subscribe-socket "
                             "also of this prefix (NAME.*) (repeatable)")
    parser.add_argument("--did", action="append", default=[],
                        help="print only events of this account; needs --subscribe-socket "
                             "(repeatable)")
    parser.add_argument("--state-file", metavar="PATH",
                        help="keep the position here and resume from it; needs --subscribe-socket "
                             "and the service's event log")
    parser.add_argument("--since", type=int, metavar="TIME_US",
                        help="start with the events of the messages after this time_us when the "
                             "state file holds no position; needs --subscribe-socket")
    args = parser.parse_args()
    if args.did and not args.subscribe_socket:
        parser.error("--did needs --subscribe-socket")
    if args.state_file is not None and not args.subscribe_socket:
        parser.error("--state-file needs --subscribe-socket")
    if args.since is not None and not args.subscribe_socket:
        parser.error("--since needs --subscribe-socket")
    if args.since is not None and args.since < 0:
        parser.error("--since must not be negative")
    path = args.socket or args.subscribe_socket
    position = None
    if args.state_file is not None or args.since is not None:
        try:
            position = Position(args.state_file, args.since)
        except (OSError, ValueError) as e:
            parser.error(str(e))
        # Stopped by a signal, it still saves its position on the way out.
        signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    collections = set() if args.subscribe_socket else set(args.collection)
    # Leave quietly when the reader of standard output goes away (| head).
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)

    printed = 0
    try:
        while True:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                    sock.connect(path)
                    print(f"connected to {path}", file=sys.stderr, flush=True)
                    if args.subscribe_socket:
                        start = position.request_start() if position else None
                        sock.sendall(frame(request(args.collection, args.did, start)))
                    if position:
                        # Wake up every second to save the position while idle.
                        sock.settimeout(SAVE_SECS)
                    for payload in frames(sock):
                        if position:
                            position.save(every=SAVE_SECS)
                        if payload is None:
                            continue
                        try:
                            event = json.loads(payload)
                        except ValueError as e:
                            print(f"skipping a payload that is not JSON: {e}", file=sys.stderr)
                            continue
                        if args.subscribe_socket and "control" in event:
                            on_control(event)
                            continue
                        if collections and event["kind"] == "commit" \
                                and event["commit"]["collection"] not in collections:
                            continue
                        print(summary(event), flush=True)
                        # Counted once printed: a saved position never names
                        # an event that is not out yet.
                        if position and "time_us" in event:
                            position.printed(event["time_us"])
                        printed += 1
                        if printed == args.count:
                            return 0
                reason = "the service closed the connection"
            except Refused as e:
                print(e, file=sys.stderr, flush=True)
                return EXIT_REFUSED
            except OSError as e:
                reason = f"{path}: {e.strerror or e}"
            if position:
                position.save()
            print(f"{reason}; retrying in {RETRY_SECS:g} s", file=sys.stderr, flush=True)
            time.sleep(RETRY_SECS)
    finally:
        # However it ends: --count, a refusal, SIGINT or SIGTERM.
        if position:
            position.save()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
