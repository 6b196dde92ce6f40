#!/usr/bin/env python3
"""Live view of the samples agent-sink receives.

Tails the request log agent-sink writes with --out (one JSON object per line:
{"time": <unix ms>, "method": "/kestrel3.Transfer/Update", "request": {...}})
and redraws every --every seconds: samples per second by metric family (the
first three dot-separated parts of the metric name) over the last --window
seconds, the calls per service method, and the last value of a few key metrics.

On a terminal the screen is redrawn in place; otherwise each view is printed
after the previous one, so the output can go to a file.
"""

import argparse
import collections
import json
import os
import signal
import sys
import time

# (label, metric, tag the sample must carry: "" for any, None for one line per tag set)
KEY_METRICS = [
    ("CPU usage %", "sys.host.cpu.usage", "cpu=cpu"),
    ("memory used %", "sys.host.memory.used.percent", ""),
    ("load 1 min", "sys.host.loadavg1min", ""),
    ("watched process alive", "sys.host.process.alive", ""),
    ("watched port alive", "sys.host.port.alive", ""),
]


def parse_args():
    parser = argparse.ArgumentParser(description="Live view of the samples agent-sink receives.")
    parser.add_argument("requests", help="the request log agent-sink writes (--out)")
    parser.add_argument("--every", type=float, default=2.0, help="seconds between redraws (default 2)")
    parser.add_argument("--window", type=float, default=20.0,
                        help="seconds over which samples per second are counted (default 20)")
    parser.add_argument("--plugin-metric", action="append", default=[],
                        help="a plugin's metric name to show (repeatable)")
    parser.add_argument("--kernel-log-type", default="",
                        help="short name of the kernel-log rule whose alarm to show")
    parser.add_argument("--title", default="agent demo", help="first line of the view")
    return parser.parse_args()


class RequestTail:
    """Reads the whole lines appended to the request log since the last call."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def new_requests(self):
        try:
            with open(self.path, "rb") as f:
                if os.fstat(f.fileno()).st_size < self.offset:  # truncated or replaced
                    self.offset, self.partial = 0, b""
                f.seek(self.offset)
                data = f.read()
                self.offset = f.tell()
        except FileNotFoundError:
            return []
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        requests = []
        for line in lines:
            try:
                requests.append(json.loads(line))
            except ValueError:
                continue
        return requests


def family(metric):
    return ".".join(metric.split(".")[:3])


class View:
    def __init__(self, args):
        self.args = args
        self.first = None  # when the sink received the first request, unix seconds
        self.arrivals = collections.deque()  # (receipt time, family, count)
        self.totals = collections.Counter()  # samples by family since start
        self.calls = collections.Counter()  # requests by method
        self.last = {}  # (metric, tags) -> (value, timestamp)
        self.alarms = 0  # kernel-log samples of value 1
        self.key_metrics = list(KEY_METRICS)
        for metric in args.plugin_metric:
            self.key_metrics.append((metric, metric, None))
        if args.kernel_log_type:
            self.key_metrics.append(("kernel-log alarm", "sys.host.kernel.log", "type=" + args.kernel_log_type))

    def add(self, request):
        received = number(request.get("time"))
        received = received / 1000 if received is not None else time.time()
        if self.first is None:
            self.first = received
        method = request.get("method", "")
        self.calls[method.rsplit("/", 1)[-1] or "?"] += 1
        samples = (request.get("request") or {}).get("MetricValues") or []
        by_family = collections.Counter()
        for sample in samples:
            metric = sample.get("Metric", "")
            by_family[family(metric)] += 1
            key = (metric, sample.get("Tags", ""))
            value = sample.get("Value", 0)  # a zero value is left out of the log
            self.last[key] = (value, number(sample.get("Timestamp")))
            if metric == "sys.host.kernel.log" and value == 1:
                self.alarms += 1
        for name, count in by_family.items():
            self.arrivals.append((received, name, count))
            self.totals[name] += count

    def rates(self, now):
        while self.arrivals and self.arrivals[0][0] < now - self.args.window:
            self.arrivals.popleft()
        span = min(self.args.window, max(now - (self.first or now), 1.0))
        counts = collections.Counter()
        for _, name, count in self.arrivals:
            counts[name] += count
        return {name: counts[name] / span for name in self.totals}

    def latest(self, metric, tag):
        """The most recently stamped sample of `metric` carrying `tag` ("" for any)."""
        best = None
        for (name, tags), (value, stamp) in self.last.items():
            if name != metric or (tag and tag not in tags.split(",")):
                continue
            if best is None or (stamp or 0) > (best[2] or 0):
                best = (tags, value, stamp)
        return best

    def every_tag_set(self, metric):
        return [(tags, value, stamp) for (name, tags), (value, stamp) in sorted(self.last.items()) if name == metric]

    def render(self, now):
        rates = self.rates(now)
        lines = [f"{self.args.title} — {time.strftime('%H:%M:%S')}, "
                 f"{sum(self.totals.values())} samples in {int(now - (self.first or now))} s"]
        lines.append("")
        lines.append(f"{'metric family':<32}{'samples/s':>10}{'total':>9}")
        if not self.totals:
            lines.append("  (waiting for the first batch)")
        for name in sorted(self.totals):
            lines.append(f"{name:<32}{rates[name]:>10.2f}{self.totals[name]:>9}")
        lines.append("")
        lines.append(f"{'key metric':<26}{'last value':>12}  tags")
        for label, metric, tag in self.key_metrics:
            found = self.every_tag_set(metric) if tag is None else [self.latest(metric, tag)]
            if not found or found == [None]:
                lines.append(f"{label:<26}{'-':>12}")
            for tags, value, stamp in filter(None, found):
                age = f"  ({max(0, int(time.time() - stamp))} s ago)" if stamp is not None else ""
                lines.append(f"{label:<26}{format_value(value):>12}  {tags}{age}")
        if self.args.kernel_log_type:
            lines.append(f"{'kernel-log alarms so far':<26}{self.alarms:>12}")
        lines.append("")
        lines.append("calls: " + (", ".join(f"{m} {n}" for m, n in sorted(self.calls.items())) or "none yet"))
        return lines


def number(value):
    """A JSON number, or a number written as text (64-bit integers may be); None otherwise."""
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def format_value(value):
    if isinstance(value, float):
        return f"{value:.2f}"
    return str(value)


def show(lines, on_tty):
    if on_tty:
        sys.stdout.write("\033[H\033[2J" + "\n".join(lines) + "\n")
    else:
        sys.stdout.write("\n".join(lines) + "\n" + "-" * 60 + "\n")
    sys.stdout.flush()


def main():
    args = parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    tail = RequestTail(args.requests)
    view = View(args)
    on_tty = sys.stdout.isatty()
    while True:
        for request in tail.new_requests():
            view.add(request)
        now = time.time()
        show(view.render(now), on_tty)
        time.sleep(args.every)


if __name__ == "__main__":
    main()
