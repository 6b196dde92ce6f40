#!/usr/bin/env bash
# link_order.sh - records which functions of the agent run, and writes the order the linker lays
# them out in (cmake/agent.link-order, read by lld's --symbol-ordering-file).
#
#   bench/perf/link_order.sh [-B BUILD_DIR] [-s STARTUP_S] [-w STEADY_S] [-o OUT]
#
# Starts the bench's stack (ZooKeeper, agent-sink serving a signed plugin) and the agent of
# BUILD_DIR (default build/) with etc/cfg.example.json under valgrind's callgrind; dumps the
# functions run in its first STARTUP_S seconds (default 150: start-up, the first plugin fetch and
# runs, rows and heartbeats), runs it STEADY_S more (default 480), stops it and writes OUT
# (default cmake/agent.link-order): the functions the running agent keeps calling first, then
# those only start-up called. The code the agent runs then sits together in a few pages, which
# is what keeps its resident code small (see docs/PERFORMANCE.md). Names that a later change
# removes are skipped by the linker, and code added since the profile is laid out after the
# profiled code: re-run it after large changes. Installs valgrind when missing (apt-get).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$repo/build" startup=150 steady=480 out="$repo/cmake/agent.link-order"
while getopts "B:s:w:o:" o; do
  case $o in B) build=$OPTARG;; s) startup=$OPTARG;; w) steady=$OPTARG;; o) out=$OPTARG;;
             *) sed -n '2,16p' "$0"; exit 2;; esac
done
command -v valgrind >/dev/null || apt-get install -y -q --no-install-recommends valgrind
[ -x "$build/bin/agent" ] && [ -x "$build/bin/agent-sink" ] || { echo "build agent and agent-sink in $build first" >&2; exit 2; }

stack_name=link-order
work=$(mktemp -d "${TMPDIR:-/tmp}/link-order.XXXXXX")
# shellcheck source=scripts/lib/stack.sh
. "$repo/scripts/lib/stack.sh"
agent_pid=""
cleanup() {
  trap - EXIT INT TERM
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  stop_all
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

install -m 755 "$repo/etc/demo/demo_plugin.sh" "$work/demo_plugin.sh"
start_bench_stack "$work/demo_plugin.sh" bench.plugin.threads oom

say "the agent under callgrind: ${startup} s of start-up, then ${steady} s running"
valgrind --tool=callgrind --demangle=no --dump-line=no --dump-instr=no \
  --callgrind-out-file="$work/callgrind.%p" "$build/bin/agent" -c "$work/cfg.json" >"$work/agent.out" 2>&1 &
agent_pid=$!
sleep "$startup"
callgrind_control -d "$agent_pid" >/dev/null   # callgrind.PID.1: start-up; the counts start again
sleep "$steady"
kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true; agent_pid=""   # callgrind.PID: running
python3 "$repo/bench/perf/link_order.py" "$work"/callgrind.*.1 "$(ls "$work"/callgrind.* | grep -v '\.1$')" >"$out"
say "$(grep -vc '^#' "$out") functions written to $out"
