#!/usr/bin/env bash
# peers.sh - what collectd and node_exporter cost this host, side by side in one window.
#
#   peers.sh [-w WINDOW_S] [-i "INTERVALS"] [-u WARMUP_S] [-a 'AGENT COMMAND' [-A AGENT_INTERVAL_S]]
#   (default: -w 300 -i "10 1" -u 15 -A 60)
#
# For each interval, all at once (same window, same noise):
#   collectd -f with its own config: cpu memory load disk interface df processes
#            tcpconns fhcount, sent by the network plugin to 127.0.0.1:25826 (UDP)
#   prometheus-node-exporter, default collectors, on 127.0.0.1, scraped by curl
#            every INTERVAL s (a loop bounded in time; curl's own CPU is not counted)
# plus one node_exporter that is never scraped (its idle cost; "cycle" = 60 s),
# plus, with -a, your agent in the same window (started by agent_cost.sh, its cycle = -A seconds).
# Each daemon is measured by agent_cost.sh, which starts it and ends it by its pid.
# Needs: apt-get install collectd prometheus-node-exporter curl
set -u
W=300 IV="10 1" U=15 A="" AI=60
while getopts "w:i:u:a:A:" o; do
  case $o in w) W=$OPTARG;; i) IV=$OPTARG;; u) U=$OPTARG;; a) A=$OPTARG;; A) AI=$OPTARG;; *) sed -n '2,17p' "$0"; exit 2;; esac
done
HERE=$(cd "$(dirname "$0")" && pwd)
D=${TMPDIR:-/tmp}/bench-peers.$$; mkdir -p "$D"
NE=$(command -v prometheus-node-exporter || command -v node_exporter)

collectd_conf() {  # $1 = interval
  cat <<EOF
Hostname "bench"
FQDNLookup false
BaseDir "$D/collectd-$1"
PIDFile "$D/collectd-$1.pid"
TypesDB "/usr/share/collectd/types.db"
Interval $1
LoadPlugin logfile
<Plugin logfile>
  LogLevel warning
  File "$D/collectd-$1.log"
</Plugin>
LoadPlugin cpu
LoadPlugin memory
LoadPlugin load
LoadPlugin disk
LoadPlugin interface
LoadPlugin df
LoadPlugin processes
LoadPlugin fhcount
LoadPlugin tcpconns
<Plugin tcpconns>
  ListeningPorts false
  AllPortsSummary true
</Plugin>
LoadPlugin network
<Plugin network>
  Server "127.0.0.1" "25826"
</Plugin>
EOF
}

scrape() {  # $1 port, $2 interval s (integer), $3 duration s: curl on a fixed grid, bounded
  local n=0 start=${EPOCHREALTIME/./} now end=$(( $(date +%s) + $3 ))
  sleep 1
  while [ "$(date +%s)" -lt "$end" ]; do
    curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$1/metrics" && n=$((n + 1))
    now=${EPOCHREALTIME/./}
    local left=$(( start + (n + 1) * $2 * 1000000 - now ))
    [ "$left" -gt 0 ] && sleep "$(printf '%d.%06d' $((left / 1000000)) $((left % 1000000)))"
  done
  echo "$n"
}

port=19200 jobs=()
for i in $IV; do
  mkdir -p "$D/collectd-$i"; collectd_conf "$i" >"$D/collectd-$i.conf"
  "$HERE/agent_cost.sh" -w "$W" -i "$i" -u "$U" -l collectd -- collectd -f -C "$D/collectd-$i.conf" >"$D/row.a.$i" &
  jobs+=($!)
  port=$((port + 1))
  "$HERE/agent_cost.sh" -w "$W" -i "$i" -u "$U" -l node_exporter -- "$NE" --web.listen-address=127.0.0.1:$port >"$D/row.b.$i" &
  jobs+=($!)
  scrape "$port" "$i" $((W + U + 3)) >"$D/scrapes.$i" &
  jobs+=($!)
done
"$HERE/agent_cost.sh" -w "$W" -i 60 -u "$U" -l "node_exporter (never scraped)" -- "$NE" --web.listen-address=127.0.0.1:19299 >"$D/row.c" &
jobs+=($!)
if [ -n "$A" ]; then
  "$HERE/agent_cost.sh" -w "$W" -i "$AI" -u "$U" -l "agent: ${A%% *}" -- bash -c "exec $A" >"$D/row.0" &
  jobs+=($!)
fi
wait "${jobs[@]}"

echo "# ended $(date -u +%FT%TZ) $(hostname) nproc=$(nproc) kernel=$(uname -r) procs=$(ls -d /proc/[0-9]* | wc -l) window=${W}s"
"$HERE/agent_cost.sh" -H
cat "$D"/row.*
for i in $IV; do echo "# node_exporter scrapes at ${i}s: $(cat "$D/scrapes.$i") (incl. warm-up)"; done
echo "# logs and configs: $D"
