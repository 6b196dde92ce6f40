#!/usr/bin/env python3
"""Writes docs/PERFORMANCE.md from the output of bench/run.

Inputs: the markdown rows of bench/cost/agent_cost.sh, the samples of
bench/perf/sample.sh, the CPU log of the timed plugin, the commands counted by
bench/perf/commands.py, the output of bench/http_bench.sh and the JSON files of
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
COSTED = ("agent", "floor", "floor_session", "collectd", "node_exporter")  # rows of the cost table
RAW_CELLS = 17  # cells of an agent_cost.sh row

# (must reach, goal) of each target
TOTAL_VS_COLLECTD = (2.0, 1.0)  # agent total CPU / collectd's at 10 s, at most
OWN_VS_FLOOR = (3.0, 2.0)       # agent own CPU / the floor's own, at most
RSS_MIB = (16.0, 12.0)          # agent steady RSS, at most
PSS_MIB = (12.0, 8.0)           # agent steady PSS, at most
BUILD_MIN = (12.0, 8.0)         # a fresh clone's set-up and build, minutes, at most
UPDATE_VS_NGINX = (0.15, 0.35)  # POST /api/update rate / nginx's, at least
UPDATE_VS_PUSHGATEWAY = (2.0, 5.0)  # POST /api/update rate / Pushgateway's, at least


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", required=True, help="agent_cost.sh rows (markdown)")
    parser.add_argument("--samples", required=True, help="dir of sample.sh NAME.dat files")
    parser.add_argument("--http", required=True, help="output of bench/http_bench.sh")
    parser.add_argument("--micro", required=True, help="dir of NAME.json (and NAME.log) benchmark outputs")
    parser.add_argument("--plugin-log", default="", help="end time and `times` of each run of the timed plugin")
    parser.add_argument("--commands", default="", help="JSON of bench/perf/commands.py")
    parser.add_argument("--doc", required=True, help="the document written (its notes are kept)")
    parser.add_argument("--window", type=int, required=True)
    parser.add_argument("--warmup", type=int, required=True)
    parser.add_argument("--quick", type=int, default=0)
    parser.add_argument("--started", required=True)
    parser.add_argument("--load", default="", help="load average at the start")
    parser.add_argument("--idle", default="", help="percent of CPU time idle over the window")
    parser.add_argument("--build-seconds", default="", help="wall seconds of a fresh clone's set-up and build")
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
    if label in ("floor", "floor_session", "collectd", "node_exporter"):
        return label
    return None


def read_rows(path):
    """agent_cost.sh rows by short name; every row (also the others) in `all`.

    A row's "bounds" are its window's (start, end) in epoch seconds, from the
    "# window T0 T1 LABEL" line before it."""
    rows, every, bounds = {}, [], {}
    for line in Path(path).read_text().splitlines():
        if line.startswith("# window "):
            start, end, label = line[len("# window "):].split(" ", 2)
            bounds[label] = (float(start), float(end))
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != RAW_CELLS:
            continue
        threads, fds = (int(x) for x in cells[16].split("/"))
        row = {
            "label": cells[0], "interval": float(cells[1]), "window": float(cells[2]),
            "cpu": float(cells[4]), "child": float(cells[5]), "sched": float(cells[6]),
            "rss": float(cells[9]), "peak": float(cells[10]), "anon": float(cells[11]), "file": float(cells[12]),
            "pss": float(cells[13]), "threads": threads, "fds": fds, "line": line.strip(),
            "bounds": bounds.get(cells[0]), "plugin": None, "plugin_runs": 0, "kids": float(cells[5]),
        }
        every.append(row)
        key = daemon_key(row["label"])
        if key:
            rows[key] = row
    return rows, every


def times_seconds(text):
    """Seconds of one figure of bash's `times` ("0m0.004s")."""
    minutes, seconds = text.rstrip("s").split("m")
    return 60 * int(minutes) + float(seconds)


def plugin_runs(path, bounds):
    """(runs, CPU s) of the timed plugin's runs that ended inside BOUNDS.

    The log holds, per run, "end EPOCH" and the two lines of `times` (the
    wrapper's user and sys, then its children's)."""
    try:
        lines = Path(path).read_text().splitlines()
    except OSError:
        return 0, 0.0
    runs, cpu = 0, 0.0
    for i, line in enumerate(lines):
        if line.startswith("end ") and bounds[0] <= float(line.split()[1]) <= bounds[1]:
            runs += 1
            cpu += sum(times_seconds(t) for t in " ".join(lines[i + 1:i + 3]).split())
    return runs, cpu


def set_plugin_apart(rows, plugin_log):
    """Moves the plugin's CPU out of the agent's children ("kids") into "plugin"."""
    agent = rows.get("agent")
    if agent and agent["bounds"] and plugin_log:
        runs, cpu = plugin_runs(plugin_log, agent["bounds"])
        agent.update(plugin=cpu, plugin_runs=runs, kids=max(agent["child"] - cpu, 0.0))


def read_commands(path):
    try:
        return json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None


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
            elif cells[0].startswith("Pushgateway"):
                rates["pushgateway"] = float(cells[1])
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


def total_ms_per_min(row):
    """Own CPU and children, the plugin left out, per minute."""
    return per_minute(row["cpu"] + row["kids"], row["window"])


def target_row(target, measured, ratio, ratio_text, bounds, describe, at_most=True):
    """A targets row: the ratio against its must-reach limit and its goal; `describe` words a bound."""
    sign = "≤" if at_most else "≥"
    met = [ratio <= b if at_most else ratio >= b for b in bounds]
    return (target, measured, *(f"{sign} {describe(b)}" for b in bounds), ratio_text, *map(verdict, met))


def targets(rows, samples, rates, build_seconds=""):
    """Rows of the targets table: (target, measured, must reach, goal, ratio, result, goal result)."""
    out = []
    agent, floor, collectd = rows.get("agent"), rows.get("floor"), rows.get("collectd")
    if agent and collectd:
        a, c = total_ms_per_min(agent), total_ms_per_min(collectd)
        ratio = a / c if c else float("inf")
        out.append(target_row("agent total CPU (own + children, plugin excluded) vs collectd's at 10 s",
                              f"{a:.1f} ms/min", ratio, f"{ratio:.2f} × collectd", TOTAL_VS_COLLECTD,
                              lambda b: f"{b:g} × collectd ({b * c:.1f} ms/min)"))
    if agent and floor:
        # the floor's one thread uses less than the 10 ms clock tick in some windows: its
        # schedstat run time (ns, the same clock utime+stime is scaled from) is exact
        a = per_minute(agent["cpu"], agent["window"])
        f = per_minute(floor["sched"] or floor["cpu"], floor["window"])
        session = rows.get("floor_session")
        if session:
            fs = f + per_minute(session["sched"] or session["cpu"], session["window"])
            ratio = a / fs if fs else float("inf")
            out.append(target_row("agent own CPU (children excluded) vs the floor's own with its ZooKeeper session "
                                  "(schedstat)", f"{a:.1f} ms/min", ratio, f"{ratio:.2f} × floor + session",
                                  OWN_VS_FLOOR, lambda b: f"{b:g} × floor + session ({b * fs:.2f} ms/min)"))
        ratio = a / f if f else float("inf")
        out.append(target_row("agent own CPU (children excluded) vs the floor's own without a session (schedstat)",
                              f"{a:.1f} ms/min", ratio, f"{ratio:.2f} × floor", OWN_VS_FLOOR,
                              lambda b: f"{b:g} × floor ({b * f:.2f} ms/min)"))
    if agent:
        out.append(target_row("agent steady RSS", f"{agent['rss']:.1f} MiB (PSS {agent['pss']:.1f})", agent["rss"],
                              f"{agent['rss'] / RSS_MIB[0]:.2f} × {RSS_MIB[0]:g} MiB", RSS_MIB,
                              lambda b: f"{b:g} MiB"))
        out.append(target_row("agent steady PSS", f"{agent['pss']:.1f} MiB", agent["pss"],
                              f"{agent['pss'] / PSS_MIB[0]:.2f} × {PSS_MIB[0]:g} MiB", PSS_MIB,
                              lambda b: f"{b:g} MiB"))
    data = samples.get("agent")
    if data:
        for column, what in ((4, "threads"), (5, "fds")):
            first, second, low, high = flat_over_window([s[column] for s in data])
            flat = verdict(second <= first)
            out.append((f"agent {what} flat over the window",
                        f"{low}–{high}; median {first} in the first half, {second} in the second",
                        "no growth of the median", "no growth of the median", f"{second - first:+d}", flat, flat))
    if "update" in rates and rates.get("nginx"):
        n = rates["nginx"]
        ratio = rates["update"] / n
        out.append(target_row("POST /api/update (10 samples) vs nginx's request rate", f"{rates['update']:.0f} req/s",
                              ratio, f"{100 * ratio:.1f} % of nginx", UPDATE_VS_NGINX,
                              lambda b: f"{100 * b:.0f} % of nginx ({b * n:.0f} req/s)", at_most=False))
    if "update" in rates and rates.get("pushgateway"):
        p = rates["pushgateway"]
        ratio = rates["update"] / p
        out.append(target_row("POST /api/update (10 samples) vs Pushgateway's (10 samples, text format)",
                              f"{rates['update']:.0f} req/s", ratio, f"{ratio:.2f} × Pushgateway",
                              UPDATE_VS_PUSHGATEWAY, lambda b: f"{b:g} × Pushgateway ({b * p:.0f} req/s)",
                              at_most=False))
    if build_seconds:
        minutes = int(build_seconds) / 60
        out.append(target_row(f"fresh clone: set-up and build ({os.cpu_count()} cores)", f"{minutes:.1f} min",
                              minutes, f"{minutes / BUILD_MIN[0]:.2f} × {BUILD_MIN[0]:g} min", BUILD_MIN,
                              lambda b: f"{b:g} min"))
    return out


# ---- the document ----

DESCRIPTIONS = {
    "agent": "the agent, etc/cfg.example.json: 60 s rows, 1 s histories, one plugin every 60 s (the demo "
             "plugin behind the timing wrapper), 3 watched processes and ports, limits off",
    "floor": "bench/cost/floor.c `daemon`: the agent's reads on its schedule and its three pipelines, nothing else",
    "floor_session": "bench/cost/floor.c `session`: one ZooKeeper session, 3 s time-out, the C client "
                     "(libzookeeper-mt) to the bench's ZooKeeper, nothing else",
    "collectd": "collectd, 10 s interval, cpu memory load disk interface df processes tcpconns fhcount, "
                "network plugin to loopback",
    "node_exporter": "prometheus-node-exporter, default collectors, scraped every 10 s",
}


def cost_table(rows):
    lines = ["| daemon | CPU ms/min own | children | plugin (apart) | total | % of a core | RSS MiB steady | "
             "PSS MiB steady | RSS anon MiB | RSS file MiB | RSS MiB peak | threads | fds |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for key in COSTED:
        row = rows.get(key)
        if not row:
            lines.append(f"| {key} | not measured | | | | | | | | | | | |")
            continue
        own, kids = per_minute(row["cpu"], row["window"]), per_minute(row["kids"], row["window"])
        plugin = ("–" if row["plugin"] is None else
                  f"{per_minute(row['plugin'], row['window']):.1f} (runs: {row['plugin_runs']})")
        core = 100 * (row["cpu"] + row["kids"]) / row["window"]
        lines.append(f"| {key} | {own:.1f} | {kids:.1f} | {plugin} | {own + kids:.1f} | {core:.3f} | "
                     f"{row['rss']:.1f} | {row['pss']:.1f} | {row['anon']:.1f} | {row['file']:.1f} | "
                     f"{row['peak']:.1f} | {row['threads']} | {row['fds']} |")
    return lines


def commands_table(counted, agent):
    """The commands the agent starts per minute, with the cost of one run; its plugin apart."""
    if not counted:
        return ["The commands were not counted (no strace pass: see bench/run's output)."]
    lines = [f"Counted after the window, in a pass of its own: the same agent and config under "
             f"`strace -f --seccomp-bpf -e trace=execve` (only execve stops it), over {counted['span']:g} s after "
             f"{counted['start']:g} s of warm-up. The agent starts a command as `sh -c TEXT`; CPU ms per run is "
             f"that command alone on this host, {counted['runs']} runs one after the other, user+sys of the shell "
             "and all it starts (getrusage RUSAGE_CHILDREN): what one run adds to the agent's children column. "
             "The plugin's is the mean of its runs in the window (the timing wrapper's `times`).",
             "",
             "| command | runs/min | CPU ms per run | ms/min |",
             "|---|---|---|---|"]
    shell = [c for c in counted["commands"] if not c["plugin"]]
    for c in shell:
        text = c["command"].replace("|", "\\|")
        lines.append(f"| `{text}` | {c['runs_per_min']:.1f} | {c['cpu_ms']:.1f} | "
                     f"{c['runs_per_min'] * c['cpu_ms']:.1f} |")
    lines.append(f"| all of the above | {sum(c['runs_per_min'] for c in shell):.1f} | | "
                 f"{sum(c['runs_per_min'] * c['cpu_ms'] for c in shell):.1f} |")
    runs = agent["plugin_runs"] if agent else 0
    per_run = 1000 * agent["plugin"] / runs if runs else None
    for c in counted["commands"]:
        if c["plugin"]:
            cost = ("no run in the window |" if per_run is None else
                    f"{per_run:.1f} | {c['runs_per_min'] * per_run:.1f}")
            lines.append(f"| plugin `{c['command']}` (apart: in no figure of the agent) | "
                         f"{c['runs_per_min']:.1f} | {cost} |")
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


def document(args, rows, every, samples, http_lines, rates, programs, counted):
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
        "CPU is utime+stime from /proc/PID/stat over the window, per minute of wall time; children are the",
        "reaped child processes, such as the shell pipelines. The agent's plugin is not among them: none of the",
        "peers runs one, so the bench serves the demo plugin behind a wrapper that logs each run's CPU (bash's",
        "`times`: the wrapper and all it started), and the runs that ended in the window make the plugin column,",
        "left out of the agent's children, total, % of a core and every target. RSS steady is the median VmRSS,",
        "peak is VmHWM; PSS steady is the median Pss of /proc/PID/smaps_rollup (each shared page divided among",
        "the processes that map it); RSS anon and file split the resident memory into anonymous and file-backed",
        "pages (smaps_rollup's Anonymous and Rss − Anonymous, medians). Threads and fds are the maximum seen.",
        "",
        *cost_table(rows),
        "",
        *[f"- {key}: {DESCRIPTIONS[key]}" for key in COSTED],
        "",
        "## Targets",
        "",
        "Each target has a limit the agent must reach and a goal; the plugin is left out of every ratio.",
        "",
        "| target | measured | must reach | goal | ratio | result | goal result |",
        "|---|---|---|---|---|---|---|",
        *[f"| {' | '.join(t)} |" for t in targets(rows, samples, rates, args.build_seconds)],
        "",
        "## Commands the agent starts",
        "",
        *commands_table(counted, rows.get("agent")),
        "",
        "## Over the window",
        "",
        "CPU ms per minute (over the minute up to each point) and RSS, sampled every 5 s; the agent's line",
        "includes its plugin's runs (the samples cannot tell them apart).",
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
        "As measured: the agent's child s, ms/cycle and % core still hold its plugin's runs. anon and file split",
        "the resident memory, PSS anon and file the proportional set (medians over the window).",
        "",
        "| daemon | interval s | window s | cycles | cpu s | child s | sched s | ms/cycle | % core | RSS MiB steady | "
        "RSS MiB peak | anon MiB | file MiB | PSS MiB steady | PSS anon MiB | PSS file MiB | threads / fds |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
        *[row["line"] for row in every],
        "",
        "## How to reproduce",
        "",
        "```sh",
        "bench/run            # 600 s window, commands counted over 120 s; installs collectd, node_exporter,",
        "                     # gnuplot, curl and strace when missing",
        "bench/run -q         # smoke run: 60 s window, commands counted over 60 s, short HTTP and micro-benchmarks",
        "bench/run -w 300 -B build-release -o /tmp/perf   # window, build dir, output dir",
        "bench/run -n         # no build: use the binaries the build dir holds",
        "BENCH_KEEP=1 bench/run   # keep the work dir: raw samples (samples/*.dat), logs, benchmark JSON,",
        "                         # plugin_cpu.log, commands.strace and commands.json",
        "```",
        "",
        "Run it on a quiet machine: every daemon shares the cores with whatever else runs. The scripts under",
        "bench/cost/ measure one part alone (`agent_cost.sh`, `peers.sh`, `floor.sh`; see their headers),",
        "`two_builds.sh` two agent binaries side by side on one stack (before and after a change);",
        "bench/perf/commands.py counts and times the commands of a strace log of the agent;",
        "bench/perf/link_order.sh takes the profile the agent's binary is laid out from (cmake/agent.link-order).",
        "",
    ]
    return "\n".join(doc)


def main():
    args = parse_args()
    rows, every = read_rows(args.rows)
    set_plugin_apart(rows, args.plugin_log)
    samples = read_samples(args.samples)
    http_lines, rates = read_http(args.http)
    programs = read_micro(args.micro)
    text = document(args, rows, every, samples, http_lines, rates, programs, read_commands(args.commands))
    Path(args.doc).write_text(text)
    missing = [k for k in FOUR if k not in rows]
    if missing:
        print(f"report: no row for {', '.join(missing)}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
