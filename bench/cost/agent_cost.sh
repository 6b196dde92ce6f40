#!/usr/bin/env bash
# agent_cost.sh - what a monitoring daemon costs its host, measured from /proc.
#
#   agent_cost.sh [-w WINDOW_S] [-i INTERVAL_S] [-u WARMUP_S] [-s SAMPLE_S] [-l LABEL] [-H]
#                 (-p PID | -- COMMAND ARGS...)
#
# -p PID      measure a running daemon (left running).
# -- COMMAND  start it here (exec'd, so its pid is the daemon's: don't wrap it in a shell), let it
#             warm up (-u, default 15 s), measure, then end it by its pid.
# -i          the daemon's collection interval: cycles = WINDOW / INTERVAL (default 60).
# -H          print the table header first (alone: print only the header).
# Prints one markdown row:
#   cpu_s     utime+stime of the daemon over the window (/proc/PID/stat, 10 ms ticks)
#   child_s   cutime+cstime: CPU of children it forked and reaped (shell pipelines)
#   sched_s   sum of /proc/PID/task/*/schedstat (ns precision, live threads only, no children)
#   ms/cycle  (cpu_s + child_s) / cycles;  %core = (cpu_s + child_s) / window
#   RSS steady = median VmRSS over the window, peak = VmHWM; anon, file = median of the resident
#             memory split into anonymous and file-backed (/proc/PID/smaps_rollup: Anonymous, Rss - Anonymous)
#   PSS steady = median Pss (each shared page divided among the processes mapping it), with its
#             anonymous and file-backed parts (Pss_Anon, Pss_File)
#   threads, fds = maximum seen
# Before the row, a comment line "# window T0 T1 LABEL" gives the window's bounds (epoch seconds).
set -u
W=300 I=60 U=15 S=5 L="" H=0 PID=""
while getopts "w:i:u:s:l:p:H" o; do
  case $o in w) W=$OPTARG;; i) I=$OPTARG;; u) U=$OPTARG;; s) S=$OPTARG;; l) L=$OPTARG;;
             p) PID=$OPTARG;; H) H=1;; *) sed -n '2,22p' "$0"; exit 2;; esac
done
shift $((OPTIND - 1))
header() {
  local cells=(daemon "interval s" "window s" cycles "cpu s" "child s" "sched s" "ms/cycle" "% core" "RSS MiB steady"
               "RSS MiB peak" "anon MiB" "file MiB" "PSS MiB steady" "PSS anon MiB" "PSS file MiB" "threads / fds")
  printf '| %s ' "${cells[@]}"; echo '|'
  printf '|%.0s---' "${cells[@]}"; echo '|'
}
[ "$H" = 1 ] && [ -z "$PID" ] && [ $# -eq 0 ] && { header; exit 0; }
STARTED=0
if [ -z "$PID" ]; then
  [ $# -gt 0 ] || { echo "need -p PID or -- COMMAND" >&2; exit 2; }
  ( exec "$@" >"${TMPDIR:-/tmp}/agent_cost.$$.log" 2>&1 ) &   # exec: $! is the daemon itself
  PID=$! STARTED=1
  sleep "$U"
fi
[ -n "$L" ] || L=$(cat /proc/$PID/comm 2>/dev/null || echo "pid$PID")
HZ=$(getconf CLK_TCK)

ticks() {  # utime stime cutime cstime (fields 14-17, after the ")" of comm)
  local s; s=$(<"/proc/$PID/stat") || return 1; s=${s##*) }
  set -- $s; echo "${12} ${13} ${14} ${15}"
}
sched_ns() { cat /proc/$PID/task/*/schedstat 2>/dev/null | awk '{n+=$1} END{printf "%.0f", n}'; }
memory() {  # VmRSS Rss Anonymous Pss Pss_Anon Pss_File Threads (KiB; 0 when a file cannot be read)
  cat /proc/$PID/status /proc/$PID/smaps_rollup 2>/dev/null |
    awk '{ v[$1] = $2 } END { print v["VmRSS:"] + 0, v["Rss:"] + 0, v["Anonymous:"] + 0, v["Pss:"] + 0,
                                   v["Pss_Anon:"] + 0, v["Pss_File:"] + 0, v["Threads:"] + 0 }'
}
status() { echo "$(memory) $(ls /proc/$PID/fd | wc -l)"; }

read u0 s0 cu0 cs0 < <(ticks) || { echo "pid $PID not running" >&2; exit 1; }
n0=$(sched_ns); t0=$(date +%s.%N)
samples=${TMPDIR:-/tmp}/agent_cost.$$.samples; : >"$samples"
end=$(( $(date +%s) + W ))
while [ "$(date +%s)" -lt "$end" ] && [ -d /proc/$PID ]; do
  status >>"$samples"        # VmRSS Rss Anonymous Pss Pss_Anon Pss_File Threads fds
  sleep "$S"
done
read u1 s1 cu1 cs1 < <(ticks) || { echo "pid $PID died during the window" >&2; exit 1; }
n1=$(sched_ns); t1=$(date +%s.%N); hwm=$(awk '/^VmHWM/{print $2}' /proc/$PID/status)
[ "$STARTED" = 1 ] && { kill "$PID"; wait "$PID" 2>/dev/null; }

[ "$H" = 1 ] && header
echo "# window $t0 $t1 $L"
awk -v L="$L" -v I="$I" -v hz="$HZ" -v hwm="$hwm" -v t0="$t0" -v t1="$t1" \
    -v self=$(( u1 - u0 + s1 - s0 )) -v kids=$(( cu1 - cu0 + cs1 - cs0 )) -v ns=$(( n1 - n0 )) '
  { rss[NR] = $1; anon[NR] = $3; file[NR] = $2 - $3; pss[NR] = $4; panon[NR] = $5; pfile[NR] = $6
    if ($7 > th) th = $7; if ($8 > fd) fd = $8 }
  function median(a, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                                     return a[int((n + 1) / 2)] / 1024 }
  END { w = t1 - t0; cyc = w / I; cpu = (self + kids) / hz
        printf "| %s | %g | %.0f | %.0f | %.2f | %.2f | %.3f | %.2f | %.3f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %d / %d |\n",
          L, I, w, cyc, self / hz, kids / hz, ns / 1e9, 1000 * cpu / cyc, 100 * cpu / w,
          median(rss, NR), hwm / 1024, median(anon, NR), median(file, NR), median(pss, NR), median(panon, NR),
          median(pfile, NR), th, fd }' "$samples"
rm -f "$samples"
