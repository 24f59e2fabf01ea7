#!/usr/bin/env python3
"""Prints the events that kestrelix-translator publishes, one line each.

Connects to the service's Unix socket, where every frame is a 4-byte
little-endian payload length followed by that many bytes of JSON, and prints a
summary line per event on standard output. Connection news goes to standard
error. When the service goes away (a restart, a stop) it connects again every
second; events published while it was away are not seen.

  subscriber.py --socket /run/kestrelix-translator/events.sock
  subscriber.py --socket events.sock --count 100 --collection app.example.feed.post

--collection (repeatable) keeps only the commit events of those collections;
identity and account events always pass, as with the service's own filter.
"""

import argparse
import json
import signal
import socket
import struct
import sys
import time

RETRY_SECS = 1.0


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
    parser.add_argument("--socket", required=True, help="the service's ipc_socket_path")
    parser.add_argument("--count", type=int, default=0, help="stop after N events (0: never)")
    parser.add_argument("--collection", action="append", default=[],
                        help="print only commits of this collection (repeatable)")
    args = parser.parse_args()
    collections = set(args.collection)
    # Leave quietly when the reader of standard output goes away (| head).
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)

    printed = 0
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.connect(args.socket)
                print(f"connected to {args.socket}", file=sys.stderr, flush=True)
                for payload in frames(sock):
                    try:
                        event = json.loads(payload)
                    except ValueError as e:
                        print(f"skipping a payload that is not JSON: {e}", file=sys.stderr)
                        continue
                    if collections and event["kind"] == "commit" \
                            and event["commit"]["collection"] not in collections:
                        continue
                    print(summary(event), flush=True)
                    printed += 1
                    if printed == args.count:
                        return 0
            reason = "the service closed the connection"
        except OSError as e:
            reason = f"{args.socket}: {e.strerror or e}"
        print(f"{reason}; retrying in {RETRY_SECS:g} s", file=sys.stderr, flush=True)
        time.sleep(RETRY_SECS)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
