#!/usr/bin/env python3
"""Writes docs/PERFORMANCE.md from the output of bench/run.

Inputs: the markdown rows of bench/cost/agent_cost.sh, the samples of
bench/perf/sample.sh, the output of bench/http_bench.sh and the JSON files of
the Google Benchmark programs. The section between NOTES_BEGIN and NOTES_END of
an existing document is hand-written and carried over unchanged.
"""

import argparse
import json
import os
import platform
import re
import statistics
import sys
from pathlib import Path

NOTES_BEGIN = "<!-- hand-written notes: begin (kept by bench/run) -->"
NOTES_END = "<!-- hand-written notes: end -->"
DEFAULT_NOTES = "_Optimisations made and targets missed, with their reasons._"

FOUR = ("agent", "floor", "collectd", "node_exporter")
RSS_LIMIT_MIB = 12.0


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", required=True, help="agent_cost.sh rows (markdown)")
    parser.add_argument("--samples", required=True, help="dir of sample.sh NAME.dat files")
    parser.add_argument("--http", required=True, help="output of bench/http_bench.sh")
    parser.add_argument("--micro", required=True, help="dir of NAME.json (and NAME.log) benchmark outputs")
    parser.add_argument("--doc", required=True, help="the document written (its notes are kept)")
    parser.add_argument("--window", type=int, required=True)
    parser.add_argument("--warmup", type=int, required=True)
    parser.add_argument("--quick", type=int, default=0)
    parser.add_argument("--started", required=True)
    parser.add_argument("--load", default="", help="load average at the start")
    parser.add_argument("--idle", default="", help="percent of CPU time idle over the window")
    return parser.parse_args()


# ---- inputs ----

def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def memory_gib():
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) / 1024 / 1024
    except OSError:
        pass
    return 0.0


def daemon_key(label):
    """The short name of an agent_cost.sh row label, or None for rows outside the four."""
    if label.startswith("agent"):
        return "agent"
    if label in ("floor", "collectd", "node_exporter"):
        return label
    return None


def read_rows(path):
    """agent_cost.sh rows by short name; every row (also the others) in `all`."""
    rows, every = {}, []
    for line in Path(path).read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 13:
            continue
        threads, fds = (int(x) for x in cells[12].split("/"))
        row = {
            "label": cells[0], "interval": float(cells[1]), "window": float(cells[2]),
            "cpu": float(cells[4]), "child": float(cells[5]), "sched": float(cells[6]), "core": float(cells[8]),
            "rss": float(cells[9]), "peak": float(cells[10]), "anon": float(cells[11]),
            "threads": threads, "fds": fds, "line": line.strip(),
        }
        every.append(row)
        key = daemon_key(row["label"])
        if key:
            rows[key] = row
    return rows, every


def read_samples(directory):
    """NAME -> list of (t, ticks, child_ticks, rss_kib, threads, fds)."""
    samples = {}
    for path in sorted(Path(directory).glob("*.dat")):
        data = [tuple(int(x) for x in line.split()) for line in path.read_text().splitlines() if line.strip()]
        if data:
            samples[path.stem] = data
    return samples


def read_http(path):
    """The report lines of http_bench.sh (its progress lines left out) and its rates."""
    try:
        text = Path(path).read_text()
    except OSError:
        return [], {}
    lines = [l for l in text.splitlines() if not l.startswith("http_bench: ")]
    # the report starts with wrk's settings; build output and the like come before
    first = next((i for i, l in enumerate(lines) if l.startswith("wrk -t")), 0)
    lines = lines[first:]
    rates = {}
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 6 and re.fullmatch(r"[0-9.]+", cells[1]):
            if "/api/update" in cells[0]:
                rates["update"] = float(cells[1])
            elif cells[0].startswith("nginx"):
                rates["nginx"] = float(cells[1])
    failed = [l for l in text.splitlines() if "FAILED" in l]
    return (lines if rates else failed + lines[-20:]), rates


def read_micro(directory):
    """Program name -> (benchmarks of its JSON, or None with the tail of its log)."""
    programs = {}
    for log in sorted(Path(directory).glob("*.log")):
        name = log.stem
        result = Path(directory) / f"{name}.json"
        try:
            programs[name] = (json.loads(result.read_text())["benchmarks"], None)
        except (OSError, ValueError, KeyError):
            tail = log.read_text(errors="replace").splitlines()[-10:]
            programs[name] = (None, tail)
    return programs


# ---- figures ----

def per_minute(seconds, window):
    return 1000.0 * seconds * 60.0 / window


def flat_over_window(series):
    """(first-half median, second-half median, min, max) of one column of samples.

    Medians let a thread or fd that lives a moment (a plugin run, a request) pass;
    a leak moves the second half's median up."""
    half = len(series) // 2
    first, second = series[:max(half, 1)], series[half:] or series
    return statistics.median_low(first), statistics.median_low(second), min(series), max(series)


def verdict(ok):
    return "PASS" if ok else "MISS"


def targets(rows, samples, rates):
    """Rows of the targets table: (target, measured, limit, ratio, result)."""
    out = []
    agent, floor, collectd = rows.get("agent"), rows.get("floor"), rows.get("collectd")
    if agent and floor:
        # the floor's one thread uses less than the 10 ms clock tick in some windows: its
        # schedstat run time (ns, the same clock utime+stime is scaled from) is exact
        a = per_minute(agent["cpu"], agent["window"])
        f = per_minute(floor["sched"] or floor["cpu"], floor["window"])
        ratio = a / f if f else float("inf")
        out.append(("agent own CPU (children excluded) ≤ 2 × floor's own",
                    f"{a:.1f} ms/min", f"{2 * f:.2f} ms/min (floor {f:.2f}, from schedstat)",
                    f"{ratio:.2f} × floor", verdict(ratio <= 2)))
    if agent and collectd:
        a = per_minute(agent["cpu"] + agent["child"], agent["window"])
        c = per_minute(collectd["cpu"] + collectd["child"], collectd["window"])
        ratio = a / c if c else float("inf")
        out.append(("agent total CPU (children included) ≤ collectd's at 10 s",
                    f"{a:.1f} ms/min", f"{c:.1f} ms/min", f"{ratio:.2f} × collectd", verdict(ratio <= 1)))
    if agent:
        ratio = agent["rss"] / RSS_LIMIT_MIB
        out.append(("agent steady RSS ≤ 12 MiB", f"{agent['rss']:.1f} MiB", f"{RSS_LIMIT_MIB:.0f} MiB",
                    f"{ratio:.2f} × limit", verdict(ratio <= 1)))
    data = samples.get("agent")
    if data:
        for column, what in ((4, "threads"), (5, "fds")):
            first, second, low, high = flat_over_window([s[column] for s in data])
            out.append((f"agent {what} flat over the window",
                        f"{low}–{high}; median {first} in the first half, {second} in the second",
                        "no growth of the median", f"{second - first:+d}", verdict(second <= first)))
    if "update" in rates and rates.get("nginx"):
        ratio = rates["update"] / rates["nginx"]
        out.append(("POST /api/update (10 samples) ≥ 50 % of nginx's request rate",
                    f"{rates['update']:.0f} req/s", f"{rates['nginx'] / 2:.0f} req/s (nginx {rates['nginx']:.0f})",
                    f"{100 * ratio:.1f} % of nginx", verdict(ratio >= 0.5)))
    return out


# ---- the document ----

DESCRIPTIONS = {
    "agent": "the agent, etc/cfg.example.json: 60 s rows, 1 s histories, one plugin every 60 s, "
             "3 watched processes and ports, limits off",
    "floor": "bench/cost/floor.c `daemon`: the agent's reads on its schedule and its three pipelines, nothing else",
    "collectd": "collectd, 10 s interval, cpu memory load disk interface df processes tcpconns fhcount, "
                "network plugin to loopback",
    "node_exporter": "prometheus-node-exporter, default collectors, scraped every 10 s",
}


def cost_table(rows):
    lines = ["| daemon | CPU ms/min own | children | total | % of a core | RSS MiB steady | RSS MiB peak | threads | fds |",
             "|---|---|---|---|---|---|---|---|---|"]
    for key in FOUR:
        row = rows.get(key)
        if not row:
            lines.append(f"| {key} | not measured | | | | | | | |")
            continue
        own, kids = per_minute(row["cpu"], row["window"]), per_minute(row["child"], row["window"])
        lines.append(f"| {key} | {own:.1f} | {kids:.1f} | {own + kids:.1f} | {row['core']:.3f} | "
                     f"{row['rss']:.1f} | {row['peak']:.1f} | {row['threads']} | {row['fds']} |")
    return lines


def micro_tables(programs):
    lines = []
    if not programs:
        return ["No benchmark programs were found in the build dir (`bench/*_bench`)."]
    for name, (benchmarks, tail) in programs.items():
        lines += ["", f"### {name}", ""]
        if benchmarks is None:
            lines += ["Failed; the last lines of its output:", "", "```", *tail, "```"]
            continue
        lines += ["| benchmark | time | CPU | iterations | counters |",
                  "|---|---|---|---|---|"]
        for b in benchmarks:
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            counters = ", ".join(f"{k}={format_counter(v)}" for k, v in b.items() if k not in STANDARD_KEYS)
            runs = (f"median of {b.get('repetitions', '?')} runs" if b.get("run_type") == "aggregate"
                    else str(b.get("iterations", "")))
            unit = b.get("time_unit", "ns")
            lines.append(f"| `{b.get('run_name', b['name'])}` | {format_time(b['real_time'], unit)} | "
                         f"{format_time(b['cpu_time'], unit)} | {runs} | {counters} |")
    return lines


STANDARD_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
                 "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
                 "aggregate_name", "aggregate_unit", "error_occurred", "error_message", "label"}


def format_time(value, unit):
    """A benchmark time in the unit that gives it 1 to 999 (ns, µs, ms or s)."""
    ns = value * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}.get(unit, 1)
    for divisor, name in ((1e9, "s"), (1e6, "ms"), (1e3, "µs")):
        if ns >= divisor:
            return f"{ns / divisor:.3g} {name}"
    return f"{ns:.3g} ns"


def format_counter(value):
    if not isinstance(value, (int, float)):
        return str(value)
    for divisor, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= divisor:
            return f"{value / divisor:.3g}{suffix}"
    return f"{value:.3g}"


def kept_notes(doc):
    try:
        text = Path(doc).read_text()
    except OSError:
        return DEFAULT_NOTES
    begin, end = text.find(NOTES_BEGIN), text.find(NOTES_END)
    if begin < 0 or end < begin:
        return DEFAULT_NOTES
    return text[begin + len(NOTES_BEGIN):end].strip("\n") or DEFAULT_NOTES


def document(args, rows, every, samples, http_lines, rates, programs):
    kind = "quick smoke run (-q): figures are indicative only" if args.quick else "full run"
    doc = [
        "# Performance",
        "",
        "What the agent costs a host, measured beside the floor (the same reads and nothing else) and two",
        "common peers in one window, with the HTTP push rate and the micro-benchmarks. Generated by",
        "`bench/run`; only the notes section below is written by hand (the generator keeps it).",
        "",
        f"- date: {args.started} ({kind})",
        f"- machine: {os.cpu_count()} cores ({cpu_model()}), {memory_gib():.1f} GiB, kernel {platform.release()}, "
        f"load average {args.load} at the start",
        f"- window: {args.window} s, after {args.warmup} s of warm-up; all four daemons at once; "
        f"the machine was {args.idle} % idle over it (the stand-in services and the daemons included)",
        "",
        "## Cost beside the peers",
        "",
        "CPU is utime+stime from /proc/PID/stat over the window (children: reaped child processes, such as",
        "the shell pipelines), per minute of wall time; RSS steady is the median VmRSS, peak is VmHWM;",
        "threads and fds are the maximum seen.",
        "",
        *cost_table(rows),
        "",
        *[f"- {key}: {DESCRIPTIONS[key]}" for key in FOUR],
        "",
        "## Targets",
        "",
        "| target | measured | limit | ratio | result |",
        "|---|---|---|---|---|",
        *[f"| {' | '.join(t)} |" for t in targets(rows, samples, rates)],
        "",
        "## Over the window",
        "",
        "CPU ms per minute (over the minute up to each point) and RSS, sampled every 5 s.",
        "",
        "![CPU and RSS of the four daemons over the window](performance.png)",
        "",
        "## HTTP push (bench/http_bench.sh)",
        "",
        *(http_lines or ["bench/http_bench.sh gave no figures."]),
        "",
        "## Micro-benchmarks (build/bench/*_bench)",
        "",
        "Google Benchmark programs" + (" with `--benchmark_min_time=0.01`, one run each." if args.quick else
                                       ", 3 repetitions of at least 0.2 s each; the median is shown."),
        *micro_tables(programs),
        "",
        "## Notes",
        "",
        NOTES_BEGIN,
        kept_notes(args.doc),
        NOTES_END,
        "",
        "## Raw rows (bench/cost/agent_cost.sh)",
        "",
        "| daemon | interval s | window s | cycles | cpu s | child s | sched s | ms/cycle | % core | RSS MiB steady | "
        "RSS MiB peak | anon MiB | threads / fds |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
        *[row["line"] for row in every],
        "",
        "## How to reproduce",
        "",
        "```sh",
        "bench/run            # 600 s window; installs collectd, node_exporter, gnuplot and curl when missing",
        "bench/run -q         # smoke run: 60 s window, short HTTP and micro-benchmarks",
        "bench/run -w 300 -B build-release -o /tmp/perf   # window, build dir, output dir",
        "bench/run -n         # no build: use the binaries the build dir holds",
        "BENCH_KEEP=1 bench/run   # keep the work dir: raw samples (samples/*.dat), logs, benchmark JSON",
        "```",
        "",
        "Run it on a quiet machine: every daemon shares the cores with whatever else runs. The scripts under",
        "bench/cost/ measure one part alone (`agent_cost.sh`, `peers.sh`, `floor.sh`; see their headers).",
        "",
    ]
    return "\n".join(doc)


def main():
    args = parse_args()
    rows, every = read_rows(args.rows)
    samples = read_samples(args.samples)
    http_lines, rates = read_http(args.http)
    programs = read_micro(args.micro)
    text = document(args, rows, every, samples, http_lines, rates, programs)
    Path(args.doc).write_text(text)
    missing = [k for k in FOUR if k not in rows]
    if missing:
        print(f"report: no row for {', '.join(missing)}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
