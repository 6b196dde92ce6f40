#!/usr/bin/env python3
"""The figures of a bench/fleet run.

usage: analyse.py OUT_DIR --sinks DIR --agents N --transfers T --heartbeats H
                  --ring-points P --outage S --jitter J --commit REV

Reads OUT_DIR/phases.txt, OUT_DIR/raw/zk_mntr.csv, OUT_DIR/raw/resend.csv,
OUT_DIR/raw/agents.tsv, OUT_DIR/raw/stats-final.json, OUT_DIR/raw/left-in-resend.txt
and the sinks' request logs (DIR/<name>.<serial>.jsonl with DIR/<name>.<serial>.err
holding "listening host:port"). Writes OUT_DIR/summary.txt, OUT_DIR/summary.json,
OUT_DIR/per_second.csv and OUT_DIR/fleet.png (when gnuplot is there), and prints
the summary.
"""
import argparse
import collections
import csv
import glob
import json
import math
import os
import platform
import random
import re
import shutil
import subprocess
import sys
import time
import zlib

REFRESH_S = 300  # the name service's refresh period (discovery/name_service.h)
REPLAY_AGE_S = 30  # a sample that arrives this much after its timestamp was held back


def load_phases(out_dir):
    phases = {}
    with open(os.path.join(out_dir, "phases.txt")) as f:
        for line in f:
            stamp, name = line.split(maxsplit=1)
            phases[name.strip()] = float(stamp)
    return phases


def load_mntr(out_dir):
    """Per-second rows with counters turned into per-second increments (a restart
    of ZooKeeper starts its counters again at 0)."""
    rows = []
    with open(os.path.join(out_dir, "raw", "zk_mntr.csv")) as f:
        for row in csv.DictReader(f):
            rows.append(row)
    counters = ["zk_packets_received", "zk_packets_sent", "zk_cnt_services_read_per_namespace", "zk_cnt_readlatency",
                "zk_response_packet_cache_hits", "zk_response_packet_cache_misses", "zk_cnt_updatelatency",
                "zk_sum_node_children_watch_count", "zk_connection_request_count"]
    gauges = ["zk_num_alive_connections", "zk_global_sessions", "zk_watch_count", "zk_outstanding_requests"]
    last = {}
    out = []
    first = True
    for row in rows:
        t = float(row["time"])
        # A server that answers but does not serve yet gives mntr without its values.
        up = row["up"] == "1" and row.get("zk_num_alive_connections", "") != ""
        item = {"time": t, "up": up}
        for key in counters:
            if not up:
                item[key] = 0
                continue
            value = int(float(row.get(key) or 0))  # a summary appears with its first value
            before = last.get(key)
            if first:
                item[key] = 0  # the first row only sets the base
            elif before is None or value < before:
                item[key] = value  # a new server: everything since it started
            else:
                item[key] = value - before
            last[key] = value
        if up:
            first = False
        else:
            last = {}  # the next row is a new server: its counters start from its own 0
        for key in gauges:
            item[key] = int(float(row[key])) if up and row.get(key, "") != "" else None
        out.append(item)
    return out


def window_sum(rows, key, start, end):
    return sum(r[key] for r in rows if start < r["time"] <= end)


def window_rows(rows, start, end):
    return [r for r in rows if start < r["time"] <= end]


def spread_seconds(values, share=0.9):
    """Fewest seconds that hold `share` of the total."""
    total = sum(values)
    if total == 0:
        return 0
    acc = 0
    for i, v in enumerate(sorted(values, reverse=True), 1):
        acc += v
        if acc >= share * total:
            return i
    return len(values)


def sink_files(sinks_dir, prefix):
    """(name, address, path of the request log) of every instance whose name starts with prefix."""
    found = []
    for err in sorted(glob.glob(os.path.join(sinks_dir, prefix + "*.err"))):
        base = os.path.basename(err)[:-4]
        address = ""
        with open(err, errors="replace") as f:
            for line in f:
                if line.startswith("listening "):
                    address = line.split()[1]
                    break
        found.append((base.split(".")[0], address, os.path.join(sinks_dir, base + ".jsonl")))
    return found


def logged_requests(path):
    """The records of one request log, in order; a missing log or a line that is not JSON gives nothing."""
    if not os.path.exists(path):
        return
    with open(path, errors="replace") as f:
        for line in f:
            try:
                yield json.loads(line)
            except ValueError:
                continue


def lower_keys(value):
    if isinstance(value, dict):
        return {k.lower(): lower_keys(v) for k, v in value.items()}
    if isinstance(value, list):
        return [lower_keys(v) for v in value]
    return value


def ring_owner(points, key):
    position = zlib.crc32(key.encode()) & 0xFFFFFFFF
    lo, hi = 0, len(points)
    while lo < hi:  # first point strictly after the position
        mid = (lo + hi) // 2
        if points[mid][0] <= position:
            lo = mid + 1
        else:
            hi = mid
    return points[lo % len(points)][1]


def ring_points(addresses, per_address):
    owner = {}
    for address in addresses:
        for i in range(per_address):
            owner[zlib.crc32((str(i) + address).encode()) & 0xFFFFFFFF] = address
    return sorted(owner.items())


def ring_shares(points):
    """Share of the hash space each address owns (the arc before each of its points)."""
    shares = collections.Counter()
    for i, (position, address) in enumerate(points):
        previous = points[i - 1][0] if i else points[-1][0] - 2**32
        shares[address] += (position - previous) / 2**32
    return shares


def f_ip(k, agents):
    return next((ip for ip, number in agents.items() if number == k), "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--sinks", required=True)
    ap.add_argument("--agents-dir", default="")  # the agents' work dirs (their logs)
    ap.add_argument("--agents", type=int, required=True)
    ap.add_argument("--transfers", type=int, required=True)
    ap.add_argument("--heartbeats", type=int, required=True)
    ap.add_argument("--ring-points", type=int, default=20)
    ap.add_argument("--outage", type=int, required=True)
    ap.add_argument("--jitter", type=int, default=0)
    ap.add_argument("--refresh-jitter", type=int, default=0)  # discovery.refresh_jitter of the agents
    ap.add_argument("--resume-jitter", type=int, default=0)  # resend.resume_jitter of the agents
    ap.add_argument("--split", type=int, default=0)  # resend.splittime of the agents
    ap.add_argument("--commit", default="")
    args = ap.parse_args()
    out = args.out_dir
    n = args.agents
    ph = load_phases(out)
    mntr = load_mntr(out)
    res = {"run": {"date_utc": time.strftime("%Y-%m-%d %H:%M", time.gmtime(ph.get("start-agents", time.time()))),
                   "agents": n, "commit": args.commit, "transfer_instances": args.transfers,
                   "heartbeat_instances": args.heartbeats, "cores": os.cpu_count(),
                   "refresh_jitter_s": args.refresh_jitter, "resume_jitter_s": args.resume_jitter,
                   "split_s": args.split,
                   "machine": platform.platform(),
                   "memory_gib": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30, 1)}}
    lines = []

    def say(text=""):
        lines.append(text)

    agents = {}
    with open(os.path.join(out, "raw", "agents.tsv")) as f:
        for row in f:
            k, ip, port = row.split()
            agents[ip] = int(k)

    # ---- ZooKeeper, steady ----
    # Any window of exactly one refresh period holds one refresh of every agent: the
    # rate is taken over the first 300 s of the steady phase (all of it when shorter).
    # With a refresh jitter an agent's first refresh comes up to that much later, so
    # the window begins that much later too.
    s0 = min(ph["steady"] + args.refresh_jitter, ph["steady-end"])
    s1 = min(ph["steady-end"], s0 + REFRESH_S)
    span = s1 - s0
    reads = window_sum(mntr, "zk_cnt_services_read_per_namespace", s0, s1)
    get_data = window_sum(mntr, "zk_response_packet_cache_hits", s0, s1) + window_sum(
        mntr, "zk_response_packet_cache_misses", s0, s1)
    unwritten = window_sum(mntr, "zk_cnt_readlatency", s0, s1)  # reads and pings
    packets = window_sum(mntr, "zk_packets_received", s0, s1)
    writes = window_sum(mntr, "zk_cnt_updatelatency", s0, s1)
    per_refresh = (1 + args.transfers) + (1 + args.heartbeats)  # getChildren + getData per instance, two names
    rule_per_hour = per_refresh * 3600 / REFRESH_S
    paper_per_hour = 3 * 21 * 3600 / REFRESH_S  # three names of about 20 instances
    # The clients besides the agents: one session per sink instance.
    sinks_now = args.transfers + args.heartbeats
    steady_rows = window_rows(mntr, s0, s1)
    read_series = [r["zk_cnt_services_read_per_namespace"] for r in steady_rows]
    measured_per_hour = reads / n / span * 3600
    pings = unwritten - reads
    steady = {
        "window_s": round(span), "reads": reads, "writes": writes, "packets": packets,
        "reads_per_agent_per_hour": round(measured_per_hour, 1),
        "rule_reads_per_agent_per_hour": round(rule_per_hour, 1),
        "paper_reads_per_agent_per_hour": round(paper_per_hour, 1),
        "packets_per_agent_per_hour": round(packets / n / span * 3600, 1),
        "get_data": get_data, "get_children": reads - get_data,
        "pings_per_client_per_hour": round(pings / (n + sinks_now) / span * 3600, 1),
        "peak_reads_per_s": max(read_series or [0]),
        "seconds_holding_90pct_of_reads": spread_seconds(read_series),
        "alive_connections": steady_rows[-1]["zk_num_alive_connections"] if steady_rows else None,
        "watches": steady_rows[-1]["zk_watch_count"] if steady_rows else None,
    }
    res["zk_steady"] = steady
    say(f"fleet run {res['run']['date_utc']} UTC, N={n} agents, commit {args.commit}, "
        f"{res['run']['cores']} cores, {res['run']['memory_gib']} GiB")
    say(f"instances: {args.transfers} transfer, {args.heartbeats} heartbeat (agent-sink); ZooKeeper 3.8, tickTime 2000")
    say(f"agents: discovery.refresh_jitter {args.refresh_jitter} s, resend.resume_jitter {args.resume_jitter} s, "
        f"resend.splittime {args.split} s")
    say()
    say(f"ZooKeeper, steady ({steady['window_s']} s window; one refresh per agent is {REFRESH_S} s):")
    say(f"  reads under /services         {reads} in window ({get_data} getData, {reads - get_data} getChildren) = "
        f"{steady['reads_per_agent_per_hour']} per agent per hour")
    say(f"  by the rules, this fleet      {per_refresh} reads per refresh = {rule_per_hour:.0f} per agent per hour "
        f"({1 + args.transfers} transferns + {1 + args.heartbeats} heartbeatns)")
    say(f"  paper (3 names x 21 reads)    {paper_per_hour:.0f} per agent per hour")
    say(f"  all packets received          {steady['packets_per_agent_per_hour']} per agent per hour "
        f"(pings: {steady['pings_per_client_per_hour']} per client per hour, {n + sinks_now} clients)")
    say(f"  peak reads in one second      {steady['peak_reads_per_s']}; 90% of the window's reads fell in "
        f"{steady['seconds_holding_90pct_of_reads']} of {len(read_series)} s")
    say(f"  connections {steady['alive_connections']}, watches {steady['watches']}")

    # ---- ZooKeeper restart ----
    stop_t, start_t, up_t = ph["zk-stop"], ph["zk-start"], ph["zk-up"]
    end_t = ph["zk-restart-end"]
    before = [r for r in mntr if r["time"] <= stop_t and r["up"]]
    conns_before = before[-1]["zk_num_alive_connections"] if before else None
    sessions_before = before[-1]["zk_global_sessions"] if before else None
    after = [r for r in mntr if r["time"] > start_t and r["time"] <= up_t + 60]
    first_up = next((r["time"] for r in after if r["up"]), None)
    back = next((r["time"] for r in after if r["up"] and conns_before and
                 (r["zk_num_alive_connections"] or 0) >= conns_before), None)
    minute = [r for r in mntr if first_up and first_up <= r["time"] < first_up + 60]
    # The first row after the restart holds everything since the server came up.
    restart = {
        "down_s": round(first_up - stop_t, 1) if first_up else None,
        "connections_before": conns_before, "sessions_before": sessions_before,
        "seconds_until_all_reconnected": round(back - first_up, 1) if back and first_up else None,
        "peak_connection_requests_per_s": max((r["zk_connection_request_count"] for r in minute), default=0),
        "connection_requests_in_minute": sum(r["zk_connection_request_count"] for r in minute),
        "peak_packets_per_s": max((r["zk_packets_received"] for r in minute), default=0),
        "packets_in_minute": sum(r["zk_packets_received"] for r in minute),
        "reads_in_minute": sum(r["zk_cnt_services_read_per_namespace"] for r in minute),
        "peak_reads_per_s": max((r["zk_cnt_services_read_per_namespace"] for r in minute), default=0),
        "sessions_after": minute[-1]["zk_global_sessions"] if minute else None,
        "per_second": [[round(r["time"] - first_up), r["zk_num_alive_connections"], r["zk_connection_request_count"],
                        r["zk_packets_received"], r["zk_cnt_services_read_per_namespace"]] for r in minute]
        if first_up else [],
    }
    res["zk_restart"] = restart
    say()
    say("ZooKeeper restart (the minute after it answers again):")
    say(f"  down                          {restart['down_s']} s (stop to first answer)")
    say(f"  connections before / back in  {conns_before} / {restart['seconds_until_all_reconnected']} s")
    say(f"  connection requests           {restart['connection_requests_in_minute']} in the minute, "
        f"peak {restart['peak_connection_requests_per_s']}/s")
    say(f"  packets received              {restart['packets_in_minute']} in the minute, peak {restart['peak_packets_per_s']}/s")
    say(f"  reads                         {restart['reads_in_minute']} in the minute, peak {restart['peak_reads_per_s']}/s")
    say(f"  sessions before / after       {sessions_before} / {restart['sessions_after']}")

    # ---- instance changes ----
    def change(label, instances_after_add):
        out_rows = {}
        for step, start, end, instances in ((f"{label}-add", ph[f"{label}-add"], ph[f"{label}-remove"], instances_after_add),
                                            (f"{label}-remove", ph[f"{label}-remove"], ph[f"{label}-end"],
                                             instances_after_add - 1)):
            rows = window_rows(mntr, start, end)
            series = [r["zk_cnt_services_read_per_namespace"] for r in rows]
            total = sum(series)
            first = next((i for i, v in enumerate(series) if v > 0), None)
            last = max((i for i, v in enumerate(series) if v > 0), default=None)
            out_rows[step] = {
                "reads": total, "expected_reads": n * (1 + instances),
                "watches_fired": sum(r["zk_sum_node_children_watch_count"] for r in rows),
                "peak_reads_per_s": max(series or [0]),
                "seconds_with_reads": (last - first + 1) if first is not None else 0,
                "seconds_holding_90pct": spread_seconds(series),
                "per_second": series,
            }
        return out_rows

    res["changes"] = change("change", args.transfers + 1)
    if "jitter-add" in ph:
        res["changes_jitter"] = change("jitter", args.transfers + 1)
    say()
    say("One transfer instance added, then one removed (reads a second; expected = N x (1 + instances)):")
    for key, title in (("changes", "watch_jitter 0"), ("changes_jitter", f"watch_jitter {args.jitter}")):
        if key not in res:
            continue
        for step, v in res[key].items():
            say(f"  {title:15s} {step.split('-')[-1]:6s} reads {v['reads']} (expected {v['expected_reads']}), "
                f"watches fired {v['watches_fired']}, peak {v['peak_reads_per_s']}/s, "
                f"90% in {v['seconds_holding_90pct']} s, spread over {v['seconds_with_reads']} s")

    # ---- heartbeat spread ----
    hb_agents = collections.defaultdict(set)
    hb_addresses = []
    for name, address, path in sink_files(args.sinks, "h"):
        hb_addresses.append(address)
        for record in logged_requests(path):
            ip = lower_keys(record.get("request", {})).get("ip", "")
            if ip in agents:
                hb_agents[address].add(ip)
    points = ring_points(hb_addresses, args.ring_points)
    predicted = collections.Counter(ring_owner(points, ip) for ip in agents)
    measured = {a: len(hb_agents.get(a, ())) for a in hb_addresses}
    shares = ring_shares(points)
    mean = n / len(hb_addresses)
    mismatched = sum(1 for a in hb_addresses for ip in hb_agents.get(a, ()) if ring_owner(points, ip) != a)
    multi = sum(1 for ip in agents if sum(ip in s for s in hb_agents.values()) > 1)
    # The 20-point ring's expectation for a large fleet: the busiest arc over the mean arc,
    # over many random rings of the same size (the addresses of this run give one ring).
    rng_max = []
    rand = random.Random(7)
    for _ in range(2000):
        pts = sorted(rand.random() for _ in range(args.ring_points * len(hb_addresses)))
        owner = list(range(len(hb_addresses))) * args.ring_points
        rand.shuffle(owner)
        arcs = collections.Counter()
        for i, p in enumerate(pts):
            arcs[owner[i]] += p - (pts[i - 1] if i else pts[-1] - 1)
        rng_max.append(max(arcs.values()) * len(hb_addresses))
    rng_max.sort()
    spread = {
        "agents_per_instance": {a: measured[a] for a in hb_addresses},
        "predicted_by_ring": {a: predicted.get(a, 0) for a in hb_addresses},
        "agents_on_another_instance_than_the_ring_says": mismatched,
        "agents_seen_on_more_than_one": multi,
        "busiest_over_mean": round(max(measured.values()) / mean, 2),
        "least_over_mean": round(min(measured.values()) / mean, 2),
        "ring_share_busiest_over_mean": round(max(shares.values()) * len(hb_addresses), 2),
        "ring_share_least_over_mean": round(min(shares.values()) * len(hb_addresses), 2),
        "random_ring_busiest_over_mean_median": round(rng_max[len(rng_max) // 2], 2),
        "random_ring_busiest_over_mean_p90": round(rng_max[int(len(rng_max) * 0.9)], 2),
    }
    res["heartbeat_spread"] = spread
    say()
    say(f"Agents over the {len(hb_addresses)} heartbeat instances ({args.ring_points} points each on the ring):")
    say("  per instance (measured)       " + " ".join(str(measured[a]) for a in hb_addresses))
    say("  per instance (ring, these ip) " + " ".join(str(predicted.get(a, 0)) for a in hb_addresses))
    say(f"  busiest / mean                {spread['busiest_over_mean']} (least {spread['least_over_mean']}); "
        f"agents off the ring's choice: {mismatched}; on two instances: {multi}")
    say(f"  ring arcs of this run         busiest {spread['ring_share_busiest_over_mean']} x mean, least "
        f"{spread['ring_share_least_over_mean']} x mean (what a large fleet would see)")
    say(f"  random 20-point rings         busiest {spread['random_ring_busiest_over_mean_median']} x mean (median), "
        f"{spread['random_ring_busiest_over_mean_p90']} (90th percentile); paper: 1.47")

    # ---- transfer: per second, replay, loss ----
    per_second = collections.Counter()
    requests_ps = collections.Counter()
    replay_ps = collections.Counter()
    unique = collections.defaultdict(set)  # agent ip -> {(metric, tags, ts)}
    received = 0
    series = collections.defaultdict(set)  # (ip, metric, tags, freq) -> {ts}
    for name, address, path in sink_files(args.sinks, "t"):
        for record in logged_requests(path):
            if not record.get("method", "").endswith("/Update"):
                continue
            arrival = record["time"] / 1000
            second = int(arrival)
            requests_ps[second] += 1
            request = lower_keys(record.get("request", {}))
            for sample in request.get("metricvalues", []) or []:
                ts = int(sample.get("timestamp", 0))
                ip = sample.get("endpoint", "")
                key = (sample.get("metric", ""), sample.get("tags", ""), ts)
                received += 1
                per_second[second] += 1
                if arrival - ts > REPLAY_AGE_S:
                    replay_ps[second] += 1
                unique[ip].add(key)
                series[(ip, key[0], key[1], int(sample.get("frequency", 0)))].add(ts)
    unique_total = sum(len(v) for v in unique.values())
    # The service is back when its first instance has registered again.
    back_t = ph["transfer-back"]
    up_t2 = back_t
    out_t = ph["outage"]
    drained_rows = []
    with open(os.path.join(out, "raw", "resend.csv")) as f:
        for row in csv.DictReader(f):
            drained_rows.append((float(row["time"]), int(row["files"]), int(row["bytes"]), int(row["agents_holding"])))
    # up to the mark "drained": the agents store what they hold when they are stopped later
    holding_after = [r for r in drained_rows if up_t2 <= r[0] <= ph.get("drained", float("inf"))]
    last_holding = max((r[0] for r in holding_after if r[3] > 0), default=None)
    peak_files = max((r[1] for r in drained_rows if out_t <= r[0] <= up_t2 + 5), default=0)
    peak_bytes = max((r[2] for r in drained_rows if out_t <= r[0] <= up_t2 + 600), default=0)
    after_back = [s for s in sorted(replay_ps) if s >= int(up_t2) - 1]
    replay_total = sum(replay_ps[s] for s in after_back)
    first_replay = after_back[0] if after_back else None
    last_replay = after_back[-1] if after_back else None
    live_rate = [per_second[s] for s in range(int(ph["steady"]), int(ph["steady-end"]))]
    live_mean = sum(live_rate) / max(1, len(live_rate))
    window_after = range(int(up_t2), int(up_t2) + 600)
    outage = {
        "outage_s": round(back_t - out_t),
        "live_samples_per_s_steady": round(live_mean, 1),
        "live_requests_per_s_steady": round(sum(requests_ps[s] for s in range(int(ph["steady"]), int(ph["steady-end"])))
                                            / max(1, len(live_rate)), 1),
        "resend_files_at_return": peak_files,
        "resend_bytes_peak": peak_bytes,
        "replayed_samples": replay_total,
        "replay_peak_samples_per_s": max((replay_ps[s] for s in window_after), default=0),
        "peak_samples_per_s_after_return": max((per_second[s] for s in window_after), default=0),
        "peak_requests_per_s_after_return": max((requests_ps[s] for s in window_after), default=0),
        "first_replay_after_return_s": round(first_replay - up_t2, 1) if first_replay else None,
        "last_replay_after_return_s": round(last_replay - up_t2, 1) if last_replay else None,
        "drain_s": round(last_holding - up_t2, 1) if last_holding else 0,
        "replay_mean_samples_per_s": round(replay_total / max(1, (last_replay - first_replay + 1)), 1)
        if first_replay else 0,
    }
    # the replay curve (seconds after the service came back)
    outage["per_second_after_return"] = [[s - int(up_t2), per_second[s], replay_ps[s], requests_ps[s]]
                                         for s in range(int(up_t2) - 10, int(up_t2) + 300)]
    # A whole replay surge squeezed into its first 10 s
    first10 = [replay_ps[s] for s in range(int(up_t2), int(up_t2) + 10)]
    outage["replay_in_first_10_s"] = sum(first10)
    res["transfer_outage"] = outage

    # Loss: holes in every regular series, and the counters' balance.
    # The series of the busiest processes (tags with pid=) come and go with the
    # processes: a gap there is a process that left the top list, not a loss.
    holes = 0
    holes_by_agent = collections.Counter()
    hole_list = []  # (ip, metric, missing timestamp)
    irregular = 0
    for (ip, metric, tags, freq), stamps in series.items():
        if freq <= 0 or len(stamps) < 2:
            continue
        if "pid=" in tags:
            irregular += 1
            continue
        ordered = sorted(stamps)
        expected = (ordered[-1] - ordered[0]) // freq + 1
        missing = expected - len(ordered)
        if missing > 0:
            holes += missing
            holes_by_agent[ip] += missing
            for a, b in zip(ordered, ordered[1:]):
                hole_list.extend((ip, metric, m) for m in range(a + freq, b, freq))
    # A hole is a sample the collector never made when the agent logged a host
    # reader's error ("[sys]...") at that tick: not lost on the way.
    sys_errors = collections.defaultdict(list)
    if args.agents_dir:
        for ip, k in agents.items():
            for path in glob.glob(os.path.join(args.agents_dir, str(k), "log", "*.log")):
                with open(path, errors="replace") as f:
                    for line in f:
                        if "[ERROR][sys]" not in line:
                            continue
                        stamp = re.match(r"\[(\S+ \S+)\]", line)
                        if stamp:
                            sys_errors[ip].append(
                                time.mktime(time.strptime(stamp.group(1)[:19], "%Y-%m-%d %H:%M:%S")))
    explained = sum(1 for ip, metric, m in hole_list if any(m - 1 <= e <= m + 30 for e in sys_errors[ip]))
    try:
        final = json.load(open(os.path.join(out, "raw", "stats-final.json")))
    except (OSError, ValueError):
        final = {}
    produced = 0
    delivered_before = 0
    left_before = 0
    left_total = 0
    cutoffs = {}
    for k, entry in final.items():
        stats = (entry or {}).get("stats") or {}
        total = next((v for key, v in stats.get("data", {}).items() if key.startswith("kestrel3.collect.total.data")), 0)
        produced += int(total)
        cutoffs[int(k)] = entry["time"]
    produced_by = {}
    for k, entry in final.items():
        stats = (entry or {}).get("stats") or {}
        produced_by[int(k)] = int(next((v for key, v in stats.get("data", {}).items()
                                        if key.startswith("kestrel3.collect.total.data")), 0))
    delivered_by = collections.Counter()
    for ip, keys in unique.items():
        k = agents.get(ip)
        if k in cutoffs:
            delivered_by[k] = sum(1 for key in keys if key[2] <= cutoffs[k])
            delivered_before += delivered_by[k]
    left_keys = collections.defaultdict(set)
    try:
        with open(os.path.join(out, "raw", "left-in-resend.txt"), errors="replace") as f:
            for line in f:
                k, _, text = line.partition("\t")
                left_total += 1
                try:
                    sample = lower_keys(json.loads(text))
                except ValueError:
                    continue
                key = (sample.get("metric", ""), sample.get("tags", ""), int(sample.get("timestamp", 0)))
                ip = sample.get("endpoint", "")
                if key in unique.get(ip, ()):  # delivered too
                    continue
                if int(k) in cutoffs and key[2] <= cutoffs[int(k)]:
                    left_keys[ip].add(key)
    except OSError:
        pass
    left_before = sum(len(v) for v in left_keys.values())
    # Rows still running at the read add to the delivered side only, so an agent
    # that lost nothing has delivered + left >= produced.
    short_agents = [k for k in produced_by
                    if delivered_by[k] + len(left_keys.get(f_ip(k, agents), ())) < produced_by[k]]
    loss = {
        "received": received, "unique_received": unique_total, "duplicates": received - unique_total,
        "holes_in_series": holes, "agents_with_holes": len(holes_by_agent),
        "holes_with_a_reader_error_logged": explained, "lost": holes - explained,
        "series_checked": sum(1 for k, v in series.items() if k[3] > 0 and len(v) >= 2) - irregular,
        "process_series_left_out": irregular,
        "produced_at_final_read": produced, "delivered_of_those": delivered_before,
        "left_in_resend_of_those": left_before, "left_in_resend_lines": left_total,
        "lost_by_counters": produced - delivered_before - left_before,
        "agents_short_by_counters": len(short_agents),
    }
    res["loss"] = loss
    # Series per agent by period: what one agent sends at other periods.
    by_freq = collections.Counter(k[3] for k in series)
    outage["series_per_agent_by_period_s"] = {str(f): round(c / max(1, len(unique)), 1) for f, c in sorted(by_freq.items())}
    say()
    say(f"Transfer service down for {outage['outage_s']} s, then back with {args.transfers} instances:")
    say(f"  steady live load              {outage['live_samples_per_s_steady']} samples/s, "
        f"{outage['live_requests_per_s_steady']} requests/s ({outage['live_samples_per_s_steady'] / n:.2f} samples/s per agent)")
    say("  series per agent by period    " + ", ".join(f"{c} at {f} s" for f, c in
                                                    outage["series_per_agent_by_period_s"].items()))
    say(f"  resend data at the peak       {peak_bytes / 2**20:.1f} MiB in {peak_files} files")
    say(f"  replayed samples              {replay_total} (older than {REPLAY_AGE_S} s on arrival)")
    say(f"  replay rate                   peak {outage['replay_peak_samples_per_s']}/s, mean "
        f"{outage['replay_mean_samples_per_s']}/s from {outage['first_replay_after_return_s']} s to "
        f"{outage['last_replay_after_return_s']} s after the return; {outage['replay_in_first_10_s']} in the first 10 s")
    say(f"  all samples / requests        peak {outage['peak_samples_per_s_after_return']}/s, "
        f"{outage['peak_requests_per_s_after_return']} requests/s after the return")
    say(f"  every resend store empty      {outage['drain_s']} s after the return")
    say()
    say("Samples lost:")
    say(f"  holes in the received series  {holes} in {loss['series_checked']} regular series "
        f"(agents with holes: {len(holes_by_agent)}; {irregular} per-process series left out)")
    say(f"  of which never collected      {explained} (the agent logged a host reader's error at that tick)")
    say(f"  lost on the way               {holes - explained}")
    say(f"  counters: produced {produced} by the final read; delivered {delivered_before}, left in the "
        f"resend stores {left_before}; balance {loss['lost_by_counters']} (negative: rows still running at the read)")
    say(f"  agents with delivered + left < produced: {len(short_agents)}")
    say(f"  received {received}, of which duplicates {loss['duplicates']} (files re-read after a part failed)")

    # ---- per-second table and plot ----
    t0 = ph["steady"]
    with open(os.path.join(out, "per_second.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["t", "zk_up", "zk_reads", "zk_packets", "zk_conn_requests", "zk_connections",
                    "samples", "replayed", "requests", "resend_mib"])
        resend_by_s = {int(r[0]): r[2] for r in drained_rows}
        for r in mntr:
            s = int(r["time"])
            if s < t0 - 5:
                continue
            w.writerow([s - int(t0), int(r["up"]), r["zk_cnt_services_read_per_namespace"], r["zk_packets_received"],
                        r["zk_connection_request_count"], r["zk_num_alive_connections"] or 0,
                        per_second.get(s, 0), replay_ps.get(s, 0), requests_ps.get(s, 0),
                        round(resend_by_s.get(s, 0) / 2**20, 2)])
    res["phases_s"] = {k: round(v - t0) for k, v in sorted(ph.items(), key=lambda x: x[1])}
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(res, f, indent=1)
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    plot(out, res["phases_s"])


def plot(out, phases):
    """fleet.png: the steady refresh, the instance changes with and without the
    watch jitter, the ZooKeeper restart and the transfer outage, each on the
    seconds around its own event (from per_second.csv)."""
    if shutil.which("gnuplot") is None:
        print("(no gnuplot: no plot)")
        return
    rows = {}
    with open(os.path.join(out, "per_second.csv")) as f:
        for row in csv.DictReader(f):
            rows[int(row["t"])] = row

    def around(event, before, after, columns):
        if event not in phases:
            return [[None] * len(columns)] * (before + after)
        t = phases[event]
        return [[rows.get(t + d, {}).get(c) for c in columns] for d in range(-before, after)]

    def write(name, before, after, series):
        with open(os.path.join(out, name), "w") as f:
            f.write("s," + ",".join(label for label, _, _ in series) + "\n")
            columns = [around(event, before, after, [column]) for _, event, column in series]
            for i in range(before + after):
                f.write(f"{i - before}," + ",".join(str(c[i][0] or 0) for c in columns) + "\n")

    write("plot_changes.csv", 5, 30, [("add0", "change-add", "zk_reads"), ("remove0", "change-remove", "zk_reads"),
                                       ("addj", "jitter-add", "zk_reads"), ("removej", "jitter-remove", "zk_reads")])
    write("plot_restart.csv", 5, 40, [("conns", "zk-stop", "zk_connections"),
                                       ("connreq", "zk-stop", "zk_conn_requests"),
                                       ("packets", "zk-stop", "zk_packets"), ("up", "zk-stop", "zk_up")])
    outage_len = phases.get("transfer-up", 0) - phases.get("outage", 0)
    write("plot_outage.csv", 20, outage_len + 200, [("samples", "outage", "samples"),
                                                    ("replayed", "outage", "replayed"),
                                                    ("mib", "outage", "resend_mib")])
    steady_len = phases.get("steady-end", 0) - phases.get("steady", 0)
    write("plot_steady.csv", 0, steady_len, [("reads", "steady", "zk_reads"), ("packets", "steady", "zk_packets")])
    back = outage_len
    script = f"""
set terminal pngcairo size 1100,760 font ',9'
set output '{out}/fleet.png'
set datafile separator ','
set multiplot layout 2,2
set key top right font ',8'
set title 'steady: ZooKeeper per s (one refresh of every agent)'
set xlabel 's since the steady window opened'
set ylabel 'per s'
plot '{out}/plot_steady.csv' using 1:2 every ::1 with impulses lc rgb '#1f77b4' title 'reads', \\
     '' using 1:3 every ::1 with lines lc rgb '#aaaaaa' title 'packets (pings included)'
set title 'ZooKeeper reads per s after one transfer instance is added / removed'
set xlabel 's since the change'
plot '{out}/plot_changes.csv' using 1:2 every ::1 with steps lw 2 lc rgb '#d62728' title 'added, watch\\_jitter 0', \\
     '' using 1:3 every ::1 with steps lw 1 dt 2 lc rgb '#d62728' title 'removed, watch\\_jitter 0', \\
     '' using 1:4 every ::1 with steps lw 2 lc rgb '#2ca02c' title 'added, watch\\_jitter on', \\
     '' using 1:5 every ::1 with steps lw 1 dt 2 lc rgb '#2ca02c' title 'removed, watch\\_jitter on'
set title 'ZooKeeper restart'
set xlabel 's since ZooKeeper was stopped'
set ylabel 'connections; per s'
plot '{out}/plot_restart.csv' using 1:2 every ::1 with steps lw 2 lc rgb '#1f77b4' title 'open connections', \\
     '' using 1:3 every ::1 with impulses lw 3 lc rgb '#d62728' title 'connection requests per s', \\
     '' using 1:4 every ::1 with steps lc rgb '#aaaaaa' title 'packets per s'
set title 'transfer service down, then back (at {back:.0f} s)'
set xlabel 's since the transfer service went down'
set ylabel 'samples per s'
set y2label 'resend MiB, all agents'
set y2tics
set ytics nomirror
set arrow from {back},graph 0 to {back},graph 1 nohead dt 3 lc rgb '#888888'
plot '{out}/plot_outage.csv' using 1:2 every ::1 with steps lc rgb '#2ca02c' title 'samples received', \\
     '' using 1:3 every ::1 with steps lc rgb '#ff7f0e' title 'of which replayed', \\
     '' using 1:4 every ::1 axes x1y2 with lines lw 2 lc rgb '#9467bd' title 'resend MiB'
unset multiplot
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, capture_output=True)
    except subprocess.CalledProcessError as e:
        print("gnuplot failed:", e.stderr)


if __name__ == "__main__":
    main()
