#!/usr/bin/env bash
# sample.sh - CPU, RSS, threads and fds of running daemons, every few seconds, from /proc.
#
#   sample.sh -o OUT_DIR [-s STEP_S] [-w WINDOW_S] NAME=PID...
#
# Writes OUT_DIR/NAME.dat per daemon, one line per sample:
#   t_s  utime+stime_ticks  cutime+cstime_ticks  rss_kib  threads  fds
# t_s counts from the first sample; ticks are clock ticks (getconf CLK_TCK) since the
# daemon started. Stops after WINDOW_S (default 600) or when every daemon has exited;
# a daemon that exited is no longer sampled. Only `sleep` is forked, so its own cost stays small.
set -u
out="" step=5 window=600
while getopts "o:s:w:" o; do
  case $o in o) out=$OPTARG;; s) step=$OPTARG;; w) window=$OPTARG;; *) sed -n '2,10p' "$0"; exit 2;; esac
done
shift $((OPTIND - 1))
[ -n "$out" ] && [ $# -gt 0 ] || { sed -n '2,10p' "$0" >&2; exit 2; }
mkdir -p "$out"

declare -A pid_of
for arg in "$@"; do
  pid_of[${arg%%=*}]=${arg#*=}
  : >"$out/${arg%%=*}.dat"
done

# Sets `line` for one daemon; fails when it is gone.
sample_one() {
  local pid=$1 stat="" rss="" threads="" key value _ f
  read -r stat 2>/dev/null <"/proc/$pid/stat" || return 1
  stat=${stat##*) }  # the fields after the command name
  read -r -a f <<<"$stat"
  while read -r key value _; do
    case $key in VmRSS:) rss=$value;; Threads:) threads=$value;; esac
  done 2>/dev/null <"/proc/$pid/status" || return 1
  local fds=(/proc/"$pid"/fd/*)
  line="$((f[11] + f[12])) $((f[13] + f[14])) ${rss:-0} ${threads:-0} ${#fds[@]}"
}

start=${EPOCHREALTIME/./}
while true; do
  now=${EPOCHREALTIME/./}
  t=$(( (now - start) / 1000000 ))
  [ "$t" -le "$window" ] || break
  alive=0
  for name in "${!pid_of[@]}"; do
    sample_one "${pid_of[$name]}" || continue
    alive=1
    echo "$t $line" >>"$out/$name.dat"
  done
  [ "$alive" = 1 ] || break
  # the next step on a fixed grid from the start
  left=$(( start + (t / step + 1) * step * 1000000 - ${EPOCHREALTIME/./} ))
  [ "$left" -gt 0 ] && sleep "$(printf '%d.%06d' $((left / 1000000)) $((left % 1000000)))"
done
