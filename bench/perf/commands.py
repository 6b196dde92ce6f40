#!/usr/bin/env python3
"""The commands the agent starts per minute, and what one run of each costs.

Reads the execve lines of `strace -f -ttt -e trace=execve` run on the agent (a
pass of its own, after the measured window). The agent starts commands in two
ways only: `sh -c TEXT` (command::Runner::RunShell) and a plugin by its path under its
plugin dir; every other execve is a process one of those started (the programs
of a pipeline, the script a plugin runs). Each shell command is then run alone
RUNS times, one after the other, its CPU taken from getrusage(RUSAGE_CHILDREN):
the shell and all it starts, as the agent's children column counts them.

Writes JSON: the pass ("start", "span" s counted, "runs" timed) and its
"commands", a list of {"command", "plugin", "runs_per_min", "cpu_ms"}; a
plugin's cpu_ms is null (its runs in the window are timed by bench/run).
"""

import argparse
import codecs
import collections
import json
import re
import resource
import subprocess
import sys
from pathlib import Path

EXECVE = re.compile(r'^\d+\s+(\d+\.\d+) execve\("((?:[^"\\]|\\.)*)", \[(.*)')
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"(\.\.\.)?')


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--strace", required=True, help="strace -f -ttt -e trace=execve output of the agent")
    parser.add_argument("--plugin-dir", required=True, help="the agent's plugin dir")
    parser.add_argument("--from", dest="start", type=float, required=True,
                        help="seconds after the agent's start the count begins")
    parser.add_argument("--span", type=float, required=True, help="seconds counted")
    parser.add_argument("--runs", type=int, default=10, help="runs of each command timed alone")
    parser.add_argument("--out", required=True)
    return parser.parse_args()


def unescape(text):
    return codecs.escape_decode(text.encode())[0].decode(errors="replace")


def argv_of(rest):
    """The leading strings of an execve's argv list (strace's text after the '[')."""
    argv, at = [], 0
    while (match := STRING.match(rest, at)):
        argv.append(unescape(match.group(1)))
        at = match.end()
        if not rest.startswith(", ", at):
            break
        at += 2
    return argv


def started(lines, plugin_dir):
    """(time, command, is_plugin) of every command the agent started."""
    for line in lines:
        match = EXECVE.match(line)
        if not match or re.search(r"= -1 \w+", line):
            continue
        when, path, argv = float(match.group(1)), unescape(match.group(2)), argv_of(match.group(3))
        if path.startswith(plugin_dir):
            yield when, Path(path).name, True
        elif len(argv) == 3 and Path(argv[0]).name == "sh" and argv[1] == "-c":
            yield when, argv[2], False


def counted(path, plugin_dir, start, span):
    """(command, is_plugin) -> runs per minute in [first execve + start, + span]."""
    lines = Path(path).read_text(errors="replace").splitlines()
    first = next((float(m.group(1)) for m in map(EXECVE.match, lines) if m), None)
    runs = collections.Counter()
    if first is not None:
        for when, command, plugin in started(lines, plugin_dir):
            if first + start <= when < first + start + span:
                runs[command, plugin] += 1
    return {key: 60.0 * n / span for key, n in runs.items()}


def children_cpu_ms():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return 1000.0 * (usage.ru_utime + usage.ru_stime)


def cpu_ms_per_run(command, runs):
    before = children_cpu_ms()
    for _ in range(runs):
        subprocess.run(["sh", "-c", command], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
    return (children_cpu_ms() - before) / runs


def main():
    args = parse_args()
    try:
        per_minute = counted(args.strace, args.plugin_dir, args.start, args.span)
    except OSError as error:
        print(f"commands: {error}", file=sys.stderr)
        return 1
    table = [{"command": command, "plugin": plugin, "runs_per_min": rate,
              "cpu_ms": None if plugin else cpu_ms_per_run(command, args.runs)}
             for (command, plugin), rate in sorted(per_minute.items())]
    Path(args.out).write_text(json.dumps({"start": args.start, "span": args.span, "runs": args.runs,
                                           "commands": table}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
