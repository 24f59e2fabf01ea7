#!/usr/bin/python3
"""Every metric that the alerting rules and the Grafana dashboard query is one
the running service exposes, with the labels and label values they select.

The built translator runs fed by the replay relay with the bundled capture (one
undecodable frame added), a subscriber that never reads (so that events are
dropped for lag), the subscribe socket and the event log (their series exist
from their start, at zero) and a NATS sink publishing to a real nats-server, so
that every family, NATS's included, has its series. Then each query's metric names,
label matchers and grouping labels are checked against a scrape of /metrics.

Usage: metrics_test.py TRANSLATOR REPLAY CAPTURE RULES DASHBOARD
"""

import json
import os
import re
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

TRANSLATOR, REPLAY, CAPTURE, RULES, DASHBOARD = sys.argv[1:6]

# Series that Prometheus makes itself for every target it scrapes, and the
# labels it adds to every series of a target.
SCRAPE_SERIES = {"up"}
TARGET_LABELS = {"instance", "job"}

# PromQL, as far as the queries here use it.
TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<string>"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')
  | (?P<range>\[[^\]]*\])
  | (?P<number>\d+(?:\.\d+)?(?:ms|[smhdwy])*)
  | (?P<ident>[A-Za-z_:][A-Za-z0-9_:]*)
  | (?P<op>=~|!~|!=|==|>=|<=|[-+*/%^<>=,(){}])
""", re.VERBOSE)
GROUPING = {"by", "without", "on", "ignoring", "group_left", "group_right"}
KEYWORDS = {"and", "or", "unless", "bool", "offset"} | GROUPING
AGGREGATIONS = {"sum", "min", "max", "avg", "group", "stddev", "stdvar", "count",
                "count_values", "bottomk", "topk", "quantile"}


def tokenize(expr):
    tokens, pos = [], 0
    while pos < len(expr):
        m = TOKEN.match(expr, pos)
        if not m:
            raise ValueError(f"cannot read {expr[pos:]!r} in {expr!r}")
        if m.lastgroup != "space":
            tokens.append((m.lastgroup, m.group()))
        pos = m.end()
    return tokens + [("end", "")]


def references(expr):
    """([(metric, [(label, op, value)])], {grouping labels}) of an expression."""
    tokens = tokenize(expr)
    selectors, grouping = [], set()
    i = 0
    while i < len(tokens):
        kind, text = tokens[i]
        following = tokens[i + 1][1] if i + 1 < len(tokens) else ""
        if kind == "ident" and text in GROUPING and following == "(":
            i += 2
            while tokens[i][1] != ")":
                if tokens[i][0] == "ident":
                    grouping.add(tokens[i][1])
                i += 1
        elif kind == "ident" and text not in KEYWORDS | AGGREGATIONS and following != "(":
            matchers = []
            if following == "{":
                i += 2
                while tokens[i][1] != "}":
                    (_, label), (_, op), (value_kind, value) = tokens[i : i + 3]
                    if value_kind != "string":
                        raise ValueError(f"bad matcher {label}{op}{value} in {expr!r}")
                    matchers.append((label, op, value[1:-1]))
                    i += 3
                    if tokens[i][1] == ",":
                        i += 1
            selectors.append((text, matchers))
        i += 1
    return selectors, grouping


def rule_expressions(path):
    """[(alert name, expression)] of a rules file: plain or block scalars of expr."""
    lines = open(path).read().splitlines()
    found, name, i = [], None, 0
    while i < len(lines):
        m = re.match(r"\s*(?:- )?(?:alert|record): (\S+)", lines[i])
        if m:
            name = m.group(1)
        m = re.match(r"(\s*)expr: (.*)$", lines[i])
        i += 1
        if not m:
            continue
        value = m.group(2).strip()
        if value in ("|", "|-", ">", ">-"):
            body = []
            while i < len(lines) and (not lines[i].strip()
                                      or len(lines[i]) - len(lines[i].lstrip()) > len(m.group(1))):
                body.append(lines[i].strip())
                i += 1
            value = "\n".join(body)
        found.append((name, value))
    return found


def dashboard_expressions(dashboard):
    """[(panel title, expression)] of every query, the template variables' included."""
    found = []

    def panels(items):
        for p in items:
            yield p
            yield from panels(p.get("panels", []))

    for p in panels(dashboard["panels"]):
        for t in p.get("targets", []):
            found.append((p["title"], t["expr"]))
    for v in dashboard.get("templating", {}).get("list", []):
        if v["type"] == "query":
            query = v["query"]["query"] if isinstance(v["query"], dict) else v["query"]
            m = re.fullmatch(r"label_values\((\w+),\s*(\w+)\)", query)
            if not m:
                raise ValueError(f"variable {v['name']}: cannot read {query!r}")
            found.append((f"variable {v['name']}", f"group by ({m.group(2)}) ({m.group(1)})"))
    return found


class QueriesMatchTheService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rules = rule_expressions(RULES)
        with open(DASHBOARD) as f:
            cls.dashboard = json.load(f)
        cls.queries = [("rule " + n, e) for n, e in cls.rules] + \
                      [("dashboard " + n, e) for n, e in dashboard_expressions(cls.dashboard)]
        cls.exposed = cls.run_service()

    @classmethod
    def run_service(cls):
        """The exposition of a translator that has met every case the metrics count."""
        work = tempfile.TemporaryDirectory()
        cls.addClassCleanup(work.cleanup)
        messages = harness.read_capture(CAPTURE)
        capture = os.path.join(work.name, "capture.frames")
        # Not CBOR at all: a parse error, in the middle so that it is sent once.
        harness.write_capture(capture, messages[:10] + [b"\xff\x00"] + messages[10:])

        nats = harness.NatsServer(work.name)
        cls.addClassCleanup(nats.stop)
        relay = harness.Relay(REPLAY, work.name, ["--capture", capture, "--rate", "0"])
        log_dir = os.path.join(work.name, "event-log")
        cls.addClassCleanup(relay.stop)
        relay.pause()
        translator = harness.Translator(
            TRANSLATOR, work.name, relay.url,
            settings={"broadcast_buffer": 16,
                      "subscribe_socket_path": os.path.join(work.name, "subscribe.sock")},
            nats=f'url = "{nats.url}"\nstream = "KESTRELIX_METRICS_TEST"\n',
            tables={"translator.event_log": f'path = "{log_dir}"\nsegment_bytes = 65536\n'})
        cls.addClassCleanup(translator.stop)
        # Connected and never read: it falls behind and loses events.
        idle = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        idle.connect(translator.socket_path)
        cls.addClassCleanup(idle.close)
        harness.wait_for(lambda: translator.logged("IPC subscriber connected"), "the subscriber")
        relay.resume()

        def total(series, name, **labels):
            return sum(v for l, v in series.get(name, [])
                       if all(l.get(k) == v for k, v in labels.items()))

        def seen_everything():
            s = translator.scrape()
            return (total(s, "kestrelix_translator_events_received_total") == len(messages)
                    and total(s, "kestrelix_translator_parse_errors_total") == 1
                    and total(s, "kestrelix_translator_events_dropped_total", reason="ipc_lag") > 0
                    and total(s, "kestrelix_translator_nats_published_total", result="ack") > 0
                    and total(s, "kestrelix_translator_upstream_reconnects_total") > 0)

        harness.wait_for(seen_everything, "frames, a parse error, lag drops, NATS acks and a "
                         "reconnect in /metrics", timeout=120)
        return translator.scrape()

    def test_every_query_reads(self):
        self.assertEqual(len(self.rules), len(re.findall(r"^\s*- (?:alert|record):",
                                                         open(RULES).read(), re.M)))
        for where, expr in self.queries:
            with self.subTest(where):
                selectors, _ = references(expr)
                self.assertTrue(selectors, f"no metric found in {expr!r}")

    def test_metrics_labels_and_values_are_exposed(self):
        for where, expr in self.queries:
            selectors, grouping = references(expr)
            with self.subTest(where):
                labels_of_query = set(TARGET_LABELS)
                for metric, matchers in selectors:
                    if metric in SCRAPE_SERIES:
                        labels_of_query.update(l for l, _, _ in matchers)
                        continue
                    series = self.exposed.get(metric)
                    self.assertIsNotNone(series, f"{metric} is not exposed by the service")
                    labels = {k for l, _ in series for k in l} | TARGET_LABELS
                    labels_of_query |= labels
                    for label, op, value in matchers:
                        self.assertIn(label, labels, f"{metric} has no label {label}")
                        if label in TARGET_LABELS or "$" in value or op.startswith("!"):
                            continue
                        values = {l[label] for l, _ in series if label in l}
                        match = (lambda v: v == value) if op == "=" else \
                            (lambda v: re.fullmatch(value, v))
                        self.assertTrue(any(match(v) for v in values),
                                        f"{metric}{{{label}{op}\"{value}\"}} selects none of {values}")
                self.assertLessEqual(grouping, labels_of_query,
                                     f"grouping by labels no metric has: {grouping - labels_of_query}")

    def test_dashboard_shows_every_metric(self):
        shown = {m for _, e in dashboard_expressions(self.dashboard) for m, _ in references(e)[0]}
        self.assertFalse(set(self.exposed) - shown, "exposed but not on the dashboard")

    def test_dashboard_layout(self):
        ids = []
        for p in self.dashboard["panels"]:
            ids.append(p["id"])
            g = p["gridPos"]
            self.assertLessEqual(g["x"] + g["w"], 24, p["title"])
            refs = [t["refId"] for t in p.get("targets", [])]
            self.assertEqual(len(refs), len(set(refs)), p["title"])
            for t in p.get("targets", []):
                self.assertEqual(t["datasource"]["uid"], "${datasource}", p["title"])
        self.assertEqual(len(ids), len(set(ids)))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
