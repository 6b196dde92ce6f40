#!/usr/bin/env bash
# two_builds.sh - two agent binaries side by side on one local stack (ZooKeeper,
# agent-sink, the signed demo plugin), each with etc/cfg.example.json, limits
# off and work dirs of its own, measured over the same window by agent_cost.sh.
# For "before and after" figures of a change to the agent's cost.
#
#   bench/cost/two_builds.sh [-w WINDOW_S] [-u WARMUP_S] BEFORE_BINARY AFTER_BINARY
#
# Prints the agent_cost.sh table: one row "before", one row "after". Needs the
# build dir's agent-sink (BUILD, default build/) and the packages of scripts/setup.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
window=60 warmup=90
while getopts "w:u:" o; do
  case $o in w) window=$OPTARG;; u) warmup=$OPTARG;; *) sed -n '2,12p' "$0"; exit 2;; esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || { sed -n '2,12p' "$0"; exit 2; }
before=$(realpath "$1") after=$(realpath "$2")

stack_name=two_builds
build=$(realpath "${BUILD:-$repo/build}")
work=$(mktemp -d "${TMPDIR:-/tmp}/agent-two-builds.XXXXXX")
# shellcheck source=../../scripts/lib/stack.sh
source "$repo/scripts/lib/stack.sh"
trap 'stop_all; rm -rf "$work"' EXIT

start_zookeeper
publish_plugin "$repo/etc/demo/demo_plugin.sh"
write_sink_settings 60 demo.plugin demo '[{"ProcessName": "java", "ProcessType": 1}]' "[$zk_port]"
start_sink "$sink_settings"
make_host_root
rows=()
for label in before after; do
  binary=$before
  [ "$label" = after ] && binary=$after
  write_agent_config "$repo/etc/cfg.example.json" "$work/$label.json" "$(free_port)" \
    "{\"limit\": {\"cpu_disable\": true, \"memory_disable\": true},
      \"plugin\": {\"dir\": \"$work/$label/plugin/\"}, \"log\": {\"logdir\": \"$work/$label/log\"},
      \"resend\": {\"datadir\": \"$work/$label/resend\", \"datadirgray\": \"$work/$label/resend_gray\"}}"
  mkdir -p "$work/$label/plugin" "$work/$label/log"
  launch "cost-$label" "$work/$label.row" TMPDIR="$work" AGENT_HOST_ROOT="$host_root" -- \
    "$repo/bench/cost/agent_cost.sh" -w "$window" -i 60 -u "$warmup" -l "$label" -- "$binary" -c "$work/$label.json"
  rows+=("$(last_pid)")
done
say "both agents started: ${warmup} s warm-up, then a ${window} s window"
for pid in "${rows[@]}"; do
  while kill -0 "$pid" 2>/dev/null; do sleep 1; done
done
"$repo/bench/cost/agent_cost.sh" -H
grep -h '^|' "$work/before.row" "$work/after.row"
