#!/usr/bin/env python3
"""Prints the events that kestrelix-translator publishes, one line each.

Connects to one of the service's Unix sockets, where every frame is a 4-byte
little-endian payload length followed by that many bytes of JSON, and prints a
summary line per event on standard output. Connection news goes to standard
error. When the service goes away (a restart, a stop) it connects again every
second; events published while it was away are not seen.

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
"""

import argparse
import json
import signal
import socket
import struct
import sys
import time

RETRY_SECS = 1.0
EXIT_REFUSED = 3


class Refused(Exception):
    """The service refused the request; connecting again would not help."""


def frames(sock):
    """Yields the payload of each frame until the service closes the stream."""
    # A buffered reader's read(n) waits for all n bytes (or the end of the
    # stream), so frames split across socket reads come out whole.
    stream = sock.makefile("rb")
    while True:
        header = stream.read(4)
        if len(header) < 4:
            return
        (length,) = struct.unpack("<I", header)
        payload = stream.read(length)
        if len(payload) < length:
            return
        yield payload


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def request(collections, dids):
    """The subscribe socket's request: a member for each filter given, none
    for one not given (which the service takes as "everything")."""
    members = {}
    if collections:
        members["collections"] = collections
    if dids:
        members["dids"] = dids
    return json.dumps(members, separators=(",", ":"), ensure_ascii=False).encode()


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
    args = parser.parse_args()
    if args.did and not args.subscribe_socket:
        parser.error("--did needs --subscribe-socket")
    path = args.socket or args.subscribe_socket
    if args.subscribe_socket:
        hello = frame(request(args.collection, args.did))
        collections = set()  # the service applies them
    else:
        hello = None
        collections = set(args.collection)
    # Leave quietly when the reader of standard output goes away (| head).
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)

    printed = 0
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.connect(path)
                print(f"connected to {path}", file=sys.stderr, flush=True)
                if hello:
                    sock.sendall(hello)
                for payload in frames(sock):
                    try:
                        event = json.loads(payload)
                    except ValueError as e:
                        print(f"skipping a payload that is not JSON: {e}", file=sys.stderr)
                        continue
                    if hello and "control" in event:
                        on_control(event)
                        continue
                    if collections and event["kind"] == "commit" \
                            and event["commit"]["collection"] not in collections:
                        continue
                    print(summary(event), flush=True)
                    printed += 1
                    if printed == args.count:
                        return 0
            reason = "the service closed the connection"
        except Refused as e:
            print(e, file=sys.stderr, flush=True)
            return EXIT_REFUSED
        except OSError as e:
            reason = f"{path}: {e.strerror or e}"
        print(f"{reason}; retrying in {RETRY_SECS:g} s", file=sys.stderr, flush=True)
        time.sleep(RETRY_SECS)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
