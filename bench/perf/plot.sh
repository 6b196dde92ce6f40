#!/usr/bin/env bash
# plot.sh - plots the samples of sample.sh with gnuplot: CPU ms per minute and RSS MiB over time,
# one line per daemon.
#
#   plot.sh SAMPLE_DIR OUT.png [TITLE [NAME...]]
#
# CPU ms per minute at time t is the CPU (own + reaped children) used over the minute up to t
# (over the time since the first sample while less than a minute has passed). The daemons are
# the NAME.dat files of SAMPLE_DIR, drawn in the order given (default: all, by name); the derived
# series are written beside them as NAME.plot (t_min cpu_ms_per_min rss_mib).
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,9p' "$0" >&2; exit 2; }
dir=$1 png=$2 title=${3:-}
shift $(($# < 3 ? $# : 3))
daemons=("$@")
if [ "${#daemons[@]}" -eq 0 ]; then
  for dat in "$dir"/*.dat; do daemons+=("$(basename "$dat" .dat)"); done
fi
hz=$(getconf CLK_TCK)

series() {  # NAME.dat -> NAME.plot
  awk -v hz="$hz" '
    { t[NR] = $1; ticks[NR] = $2 + $3; rss[NR] = $4
      if (NR == 1) next
      j = 1; while (j < NR - 1 && t[j + 1] <= t[NR] - 60) j++   # the sample a minute back (or the first)
      dt = t[NR] - t[j]
      if (dt > 0) printf "%.3f %.2f %.2f\n", t[NR] / 60, (ticks[NR] - ticks[j]) * 1000 / hz * 60 / dt, rss[NR] / 1024 }' "$1"
}

plots_cpu=() plots_rss=()
for name in "${daemons[@]}"; do
  dat="$dir/$name.dat"
  [ -s "$dat" ] || continue
  series "$dat" >"$dir/$name.plot"
  plots_cpu+=("'$dir/$name.plot' using 1:2 with lines lw 2 title '$name'")
  plots_rss+=("'$dir/$name.plot' using 1:3 with lines lw 2 title '$name'")
done
[ "${#plots_cpu[@]}" -gt 0 ] || { echo "plot.sh: no samples in $dir" >&2; exit 1; }
join() { local IFS=,; echo "$*"; }

gnuplot <<EOF
set terminal pngcairo size 1000,760 font ",10" noenhanced
set output '$png'
set multiplot layout 2,1 title "$title"
set grid
set key outside right top
set offsets 0, 0, graph 0.1, 0
set xlabel "minutes into the window"
set ylabel "CPU ms per minute"
set yrange [0:*]
plot $(join "${plots_cpu[@]}")
set ylabel "RSS MiB"
plot $(join "${plots_rss[@]}")
unset multiplot
EOF
