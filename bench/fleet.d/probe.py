#!/usr/bin/env python3
"""Samplers of bench/fleet.

  probe.py sample ZK_PORT AGENTS_DIR OUT_DIR   every second until stopped: ZooKeeper's
      counters (mntr) to OUT_DIR/zk_mntr.csv and the agents' resend stores to
      OUT_DIR/resend.csv
  probe.py word ZK_PORT WORD                   one four-letter word (mntr, cons, srvr, ...)
                                               to standard output
"""
import csv
import os
import signal
import socket
import sys
import time

# mntr keys kept every second; counters start again at 0 when ZooKeeper restarts.
MNTR_KEYS = [
    "zk_packets_received",          # every request, pings included
    "zk_packets_sent",
    "zk_cnt_services_read_per_namespace",  # reads under /services: getChildren and getData of the agents
    "zk_cnt_readlatency",           # requests answered without a write: reads and pings
    "zk_response_packet_cache_hits",    # getData answers (from the response cache or not)
    "zk_response_packet_cache_misses",
    "zk_cnt_updatelatency",         # write requests answered
    "zk_num_alive_connections",
    "zk_global_sessions",
    "zk_watch_count",
    "zk_sum_node_children_watch_count",  # child watches fired, summed over events
    "zk_connection_request_count",  # connection requests received
    "zk_outstanding_requests",
    "zk_max_latency",
]


def four_letter_word(port, word, timeout=2.0):
    with socket.create_connection(("127.0.0.1", int(port)), timeout) as s:
        s.settimeout(timeout)
        s.sendall(word.encode())
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks).decode(errors="replace")


def parse_mntr(text):
    values = {}
    for line in text.splitlines():
        key, _, value = line.partition("\t")
        values[key] = value.strip()
    return values


def resend_state(agents_dir):
    """(files, bytes, agents holding data) over every agent's resend directory."""
    files = size = holders = 0
    try:
        agents = os.listdir(agents_dir)
    except OSError:
        return 0, 0, 0
    for agent in agents:
        directory = os.path.join(agents_dir, agent, "resend")
        try:
            entries = os.listdir(directory)
        except OSError:
            continue
        held = 0
        for name in entries:
            if not name.isdigit():
                continue
            try:
                held += os.stat(os.path.join(directory, name)).st_size
            except OSError:
                continue
            files += 1
        size += held
        holders += held > 0
    return files, size, holders


def sample(port, agents_dir, out_dir):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "zk_mntr.csv"), "w", newline="") as zk_file, \
            open(os.path.join(out_dir, "resend.csv"), "w", newline="") as resend_file:
        zk_csv = csv.writer(zk_file, lineterminator="\n")
        zk_csv.writerow(["time", "up"] + MNTR_KEYS)
        resend_csv = csv.writer(resend_file, lineterminator="\n")
        resend_csv.writerow(["time", "files", "bytes", "agents_holding"])
        next_tick = time.time()
        while not stop:
            now = time.time()
            try:
                values = parse_mntr(four_letter_word(port, "mntr", 0.8))
                row = [f"{now:.3f}", 1] + [values.get(key, "") for key in MNTR_KEYS]
            except OSError:
                row = [f"{now:.3f}", 0] + [""] * len(MNTR_KEYS)
            zk_csv.writerow(row)
            zk_file.flush()
            resend_csv.writerow([f"{now:.3f}", *resend_state(agents_dir)])
            resend_file.flush()
            next_tick += 1.0
            delay = next_tick - time.time()
            if delay < 0:
                next_tick = time.time()
                delay = 0
            time.sleep(delay)


def main(argv):
    if len(argv) == 5 and argv[1] == "sample":
        sample(argv[2], argv[3], argv[4])
    elif len(argv) == 4 and argv[1] == "word":
        sys.stdout.write(four_letter_word(argv[2], argv[3]))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
