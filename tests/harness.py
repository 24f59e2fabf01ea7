"""What the Python tests share (end to end, faults, soak, operations): captures
and the CBOR in them, the events a capture must become, waiting, process
figures, metrics, and the relay, the translator and nats-server started on
loopback with their files in one working directory.

A test script imports it with the tests directory on its path:

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import harness
"""

import base64
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.request


def read_capture(path):
    """The messages of a capture: records of a 4-byte little-endian length and the bytes."""
    with open(path, "rb") as f:
        data = f.read()
    messages, pos = [], 0
    while pos < len(data):
        n = int.from_bytes(data[pos : pos + 4], "little")
        messages.append(data[pos + 4 : pos + 4 + n])
        pos += 4 + n
    return messages


def write_capture(path, messages):
    with open(path, "wb") as f:
        for m in messages:
            f.write(len(m).to_bytes(4, "little") + m)


class Tag:
    def __init__(self, tag, value):
        self.tag, self.value = tag, value


class Raw:
    """Bytes written as they are, for items no well-behaved encoder makes."""

    def __init__(self, data):
        self.data = data


def _head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for info, width in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * width):
            return bytes([major << 5 | info]) + n.to_bytes(width, "big")
    raise ValueError(n)


def cbor(v):
    """The DAG-CBOR encoding of None, bool, int, bytes, str, list, dict, Tag or Raw."""
    if isinstance(v, Raw):
        return v.data
    if v is None:
        return b"\xf6"
    if v is True or v is False:
        return b"\xf5" if v else b"\xf4"
    if isinstance(v, int):
        return _head(0, v) if v >= 0 else _head(1, -1 - v)
    if isinstance(v, bytes):
        return _head(2, len(v)) + v
    if isinstance(v, str):
        b = v.encode()
        return _head(3, len(b)) + b
    if isinstance(v, list):
        return _head(4, len(v)) + b"".join(cbor(x) for x in v)
    if isinstance(v, dict):
        # DAG-CBOR order: shorter keys first, then bytewise.
        keys = sorted(v, key=lambda k: (len(k.encode()), k.encode()))
        return _head(5, len(v)) + b"".join(cbor(k) + cbor(v[k]) for k in keys)
    if isinstance(v, Tag):
        return _head(6, v.tag) + cbor(v.value)
    raise TypeError(type(v))


class Cbor:
    """Just enough CBOR to read a frame's header and the members of its body."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def _arg(self, info):
        if info < 24:
            return info
        width = {24: 1, 25: 2, 26: 4, 27: 8}[info]
        v = int.from_bytes(self.data[self.pos : self.pos + width], "big")
        self.pos += width
        return v

    def item(self):
        b = self.data[self.pos]
        self.pos += 1
        major, info = b >> 5, b & 31
        if major == 7:
            if info in (25, 26, 27):
                self.pos += {25: 2, 26: 4, 27: 8}[info]
            return {20: False, 21: True}.get(info)
        if info == 31:
            raise ValueError("indefinite lengths are not needed here")
        arg = self._arg(info)
        if major == 0:
            return arg
        if major == 1:
            return -1 - arg
        if major in (2, 3):
            raw = self.data[self.pos : self.pos + arg]
            self.pos += arg
            return raw.decode() if major == 3 else raw
        if major == 4:
            return [self.item() for _ in range(arg)]
        if major == 5:
            out = {}
            for _ in range(arg):
                k = self.item()
                v = self.item()
                if isinstance(k, str) and k not in out:
                    out[k] = v
            return out
        return self.item()  # a tag: its content


def event_lines(message):
    """The events one message becomes, as the example subscribers print them:
    "commit OPERATION COLLECTION/RKEY DID", "identity DID seq=N [handle=H]",
    "account DID seq=N active=BOOL [status=S]"."""
    c = Cbor(message)
    header, body = c.item(), c.item()
    t = header.get("t")
    if t == "#commit":
        return [f'commit {op["action"]} {op["path"]} {body["repo"]}' for op in body["ops"]]
    if t == "#identity":
        handle = f' handle={body["handle"]}' if body.get("handle") is not None else ""
        return [f'identity {body["did"]} seq={body["seq"]}{handle}']
    if t == "#account":
        status = f' status={body["status"]}' if body.get("status") is not None else ""
        active = "true" if body["active"] else "false"
        return [f'account {body["did"]} seq={body["seq"]} active={active}{status}']
    return []


def poll_until(predicate, timeout):
    """Polls predicate until it holds (True) or `timeout` seconds pass (False)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def wait_for(predicate, what, timeout=60):
    """As poll_until, but fails the test when the time is up; `what` is a
    text, or a function that makes one then."""
    if not poll_until(predicate, timeout):
        raise AssertionError(f"timed out waiting for {what() if callable(what) else what}")


def rss_kib(pid):
    """The resident set size of a process, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    """The open file descriptors of a process."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def metric_values(text):
    """{series as written, labels included: value} of a Prometheus text exposition."""
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return values


def scrape(port):
    """metric_values of the metrics endpoint on a loopback port."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        return metric_values(r.read().decode())


def log_fields(path):
    """The fields of each JSON log record in the file, in order; a line still
    being written is skipped."""
    with open(path) as f:
        for line in f:
            try:
                yield json.loads(line).get("fields", {})
            except ValueError:
                continue


class FrameReader:
    """Splits the byte stream of the service's socket into payloads: each frame
    is a 4-byte little-endian payload length, then the payload. Bytes go in as
    they arrive, in any chunking; payloads come out whole."""

    def __init__(self):
        self._buf = bytearray()

    def feed(self, data):
        """Takes the next bytes of the stream and returns the payloads they
        complete, in order; the start of an unfinished frame is kept."""
        self._buf += data
        payloads, pos = [], 0
        while len(self._buf) - pos >= 4:
            end = pos + 4 + int.from_bytes(self._buf[pos : pos + 4], "little")
            if len(self._buf) < end:
                break
            payloads.append(bytes(self._buf[pos + 4 : end]))
            pos = end
        del self._buf[:pos]
        return payloads


class SubscriberThread(threading.Thread):
    """A subscriber on the service's Unix socket that reads every frame as fast
    as it can on a thread of its own, handing each payload to on_payload.
    `count` is the frames read so far; `closed` is set when the stream ends."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.count, self.closed = 0, False

    def on_payload(self, payload):
        pass

    def run(self):
        frames = FrameReader()
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                for payload in frames.feed(chunk):
                    self.on_payload(payload)
                    self.count += 1
        except OSError:
            pass
        self.closed = True

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.join(timeout=10)
        self.sock.close()


def parse_exposition(text):
    """{metric name: [(labels dict, value)]} of a Prometheus text exposition."""
    series = {}
    line_re = re.compile(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
    label_re = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = line_re.match(line)
        if not m:
            raise AssertionError(f"not an exposition line: {line!r}")
        labels = dict(label_re.findall(m.group(2) or ""))
        series.setdefault(m.group(1), []).append((labels, float(m.group(3))))
    return series


class Relay:
    """kestrelix-replay on a port it picks; `url` is what it reports."""

    def __init__(self, replay, workdir, args, name="relay"):
        self.log = open(os.path.join(workdir, f"{name}.log"), "a")
        self.proc = subprocess.Popen(
            [replay, "--listen", "127.0.0.1:0", "--path", "/xrpc/stream"] + args,
            stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"listening port=\d+ url=(\S+)", line)
        if not m:
            raise AssertionError(f"kestrelix-replay did not start: {line!r}")
        self.url = m.group(1)

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.log.close()


class NatsServer:
    """nats-server with persistent streams on a port it picks, its store in workdir."""

    def __init__(self, workdir):
        self.log_path = os.path.join(workdir, "nats-server.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            ["nats-server", "-js", "-a", "127.0.0.1", "-p", "-1",
             "-sd", os.path.join(workdir, "nats-store")],
            stdout=self.log, stderr=subprocess.STDOUT)
        found = []

        def listening():
            with open(self.log_path) as f:
                found[:] = re.findall(r"Listening for client connections on (\S+)", f.read())
            return found or self.proc.poll() is not None

        wait_for(listening, "nats-server to listen", timeout=30)
        if not found:
            raise AssertionError(f"nats-server ended: {open(self.log_path).read()}")
        self.url = f"nats://{found[0]}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.log.close()

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def stream_messages(self, stream):
        """Every message the stream holds, oldest first, as dicts of subject,
        id (Nats-Msg-Id) and data, read through the stream API."""
        with NatsRequests(self.url) as client:
            info = client.request(f"$JS.API.STREAM.INFO.{stream}", {})
            if "error" in info:
                return []
            state = info["state"]
            out = []
            for seq in range(state["first_seq"], state["last_seq"] + 1):
                got = client.request(f"$JS.API.STREAM.MSG.GET.{stream}", {"seq": seq})
                if "message" not in got:
                    continue
                m = got["message"]
                headers = base64.b64decode(m.get("hdrs", "")).decode()
                found = re.search(r"\r\nNats-Msg-Id: *([^\r]*)\r\n", headers)
                out.append({"subject": m["subject"], "id": found.group(1) if found else "",
                            "data": base64.b64decode(m.get("data", ""))})
            return out


class NatsRequests:
    """The few words of the NATS client protocol a test needs to ask the
    server's API: connect, one inbox, requests answered in turn."""

    def __init__(self, url):
        host, port = url[len("nats://"):].rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.buf = b""
        self._line()  # INFO
        self.sock.sendall(b'CONNECT {"verbose":false,"headers":true}\r\nSUB _INBOX.kx 1\r\n')

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("nats-server closed the connection")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode()

    def _bytes(self, n):
        while len(self.buf) < n + 2:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def request(self, subject, body):
        payload = json.dumps(body).encode()
        self.sock.sendall(f"PUB {subject} _INBOX.kx {len(payload)}\r\n".encode() + payload +
                          b"\r\n")
        while True:
            line = self._line()
            if line == "PING":
                self.sock.sendall(b"PONG\r\n")
            elif line.startswith("-ERR"):
                raise AssertionError(f"nats-server: {line}")
            elif line.startswith("MSG "):
                return json.loads(self._bytes(int(line.split()[-1])))


def translator_config(table, nats=None, tables=None):
    """A translator's configuration text: JSON-line log records at info, the
    keys of `table` in [translator], the metrics endpoint on a port the system
    picks, `nats` as the body of [translator.nats] and `tables`, a map from the
    names of other tables to their bodies."""
    config = "[logging]\nlevel = \"info\"\nformat = \"json\"\n[translator]\n"
    config += "".join(f"{k} = {json.dumps(v)}\n" for k, v in table.items())
    config += "[translator.metrics]\nbind = \"127.0.0.1:0\"\n"
    if nats:
        config += "[translator.nats]\n" + nats
    for table_name, body in (tables or {}).items():
        config += f"[{table_name}]\n" + body
    return config


class Translator:
    """The translator with a configuration of its own, logging JSON lines to
    `log_path`. `settings` adds or overrides keys of the [translator] table;
    `nats` is the body of a [translator.nats] table; `tables` maps the names of
    other tables to their bodies."""

    def __init__(self, binary, workdir, upstream_url, settings=None, nats=None, name="translator",
                 tables=None):
        self.socket_path = os.path.join(workdir, f"{name}.sock")
        # The system picks the port; each run logs the address it bound.
        self.metrics_bind = None
        table = {
            "upstream_url": upstream_url,
            "cursor_path": os.path.join(workdir, f"{name}.cursor"),
            "ipc_socket_path": self.socket_path,
            "cursor_flush_secs": 0,
            "reconnect_min_delay_ms": 50,
            "reconnect_max_delay_ms": 200,
        }
        table.update(settings or {})
        self.config_path = os.path.join(workdir, f"{name}.toml")
        with open(self.config_path, "w") as f:
            f.write(translator_config(table, nats, tables))
        self.binary = binary
        self.log_path = os.path.join(workdir, f"{name}.log")
        self.proc = None
        self.start()

    def start(self):
        """Starts the translator (again) and waits for its socket and HTTP endpoint."""
        if os.path.exists(self.log_path):
            runs = len(self.logged("kestrelix-translator starting"))
        else:
            runs = 0
        with open(self.log_path, "a") as log:
            self.proc = subprocess.Popen([self.binary, "--config", self.config_path],
                                         stdout=log, stderr=subprocess.STDOUT)

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"the translator exited with {self.proc.returncode}")
            if len(self.logged("kestrelix-translator starting")) == runs:
                return False
            if not self.logged("IPC socket listening", since_start=True):
                return False
            bound = self.logged("metrics endpoint bound", since_start=True)
            if not bound:
                return False
            self.metrics_bind = bound[0]["addr"]
            try:
                with urllib.request.urlopen(f"http://{self.metrics_bind}/metrics", timeout=5):
                    return True
            except OSError:
                return False

        wait_for(ready, "the translator's socket and metrics endpoint")

    def stop(self):
        """Stops it as an operator does (SIGINT) and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.wait(timeout=10)

    def scrape(self):
        with urllib.request.urlopen(f"http://{self.metrics_bind}/metrics", timeout=5) as r:
            return parse_exposition(r.read().decode())

    def logged(self, message, since_start=False):
        """The log records with this message, of the current run only with since_start."""
        records = []
        for fields in log_fields(self.log_path):
            if since_start and fields.get("message") == "kestrelix-translator starting":
                records = []
            if fields.get("message") == message:
                records.append(fields)
        return records
