#!/usr/bin/env bash
# HTTP push benchmark: requests per second of the agent's POST /api/update (10
# samples per request, forwarded to agent-sink) and GET /api/stats, against the
# ceiling of this machine (nginx answering 200) and a real peer of the push path
# (Prometheus Pushgateway), all with wrk on loopback in one run. See usage() below.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HTTP_BENCH_BUILD_DIR:-$repo/build}
lua="$repo/bench/http_bench/wrk.lua"
threads=${HTTP_BENCH_THREADS:-2}
connections=${HTTP_BENCH_CONNECTIONS:-50}
duration=${HTTP_BENCH_DURATION:-15}
warmup=${HTTP_BENCH_WARMUP:-3}
start_limit=60                 # seconds each component gets to come up
samples_per_request=10
metric="bench.http.push"       # the pushed samples, told apart from the agent's own in the sink's log

usage() {
  cat <<EOF
usage: bench/http_bench.sh [--help]

Measures on loopback, with wrk (-t$threads -c$connections, ${duration} s after a ${warmup} s warm-up):
  1. nginx answering 200 to GET / (temp config and prefix, no access log):
     the ceiling of this machine for this load generator;
  2. POST /api/update, a JSON array of $samples_per_request numeric samples per request,
     against the agent forwarding to agent-sink (ZooKeeper, agent-sink and the
     agent started in a temp dir as scripts/demo does; log level WARN, no cgroup limits);
  3. GET /api/stats on the same agent;
  4. Prometheus Pushgateway taking the same $samples_per_request samples per request in
     its own text format (POST /metrics/job/bench), a real peer of the push path.
Prints a table (req/s, latency p50/p99, ratio to nginx), the agent's push rate
against Pushgateway's and the samples agent-sink received against those pushed,
then stops everything it started and removes the temp dir. Installs wrk,
nginx-light and prometheus-pushgateway with apt-get when missing.

environment:
  HTTP_BENCH_THREADS=N      wrk threads (default 2)
  HTTP_BENCH_CONNECTIONS=N  wrk connections (default 50)
  HTTP_BENCH_DURATION=N     seconds per measurement (default 15)
  HTTP_BENCH_WARMUP=N       seconds of warm-up before each measurement (default 3)
  HTTP_BENCH_KEEP=1         keep the temp dir (logs, wrk output, the sink's request log)
  HTTP_BENCH_BUILD_DIR=DIR  build dir to use instead of build/
  HTTP_BENCH_NO_BUILD=1     use the binaries the build dir holds, do not build
  HTTP_BENCH_AGENT_ENV="K=V ..."  more environment for the agent (for example
                            LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4)
EOF
}

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  "") ;;
  *) echo "http_bench: unknown argument \"$1\"" >&2; usage >&2; exit 2 ;;
esac

stack_name=http_bench
# shellcheck source=scripts/lib/stack.sh
. "$repo/scripts/lib/stack.sh"

wrk_pid=""   # the load generator while it runs

# Stops the component launched last and forgets it.
stop_last() {
  local last=$((${#pids[@]} - 1))
  stop_group "${pids[last]}" 10
  pids=("${pids[@]:0:last}")
  names=("${names[@]:0:last}")
  logs=("${logs[@]:0:last}")
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM QUIT HUP
  if [ -n "$wrk_pid" ]; then
    kill "$wrk_pid" 2>/dev/null || true
    wait "$wrk_pid" 2>/dev/null || true
  fi
  stop_all
  if [ -n "$work" ]; then
    if [ "${HTTP_BENCH_KEEP:-0}" = 1 ]; then
      say "work dir kept: $work"
    else
      rm -rf -- "$work"
    fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 131' QUIT
trap 'exit 129' HUP

# ---- 1. tools and build ----
install_tools() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
  command -v prometheus-pushgateway >/dev/null || missing+=(prometheus-pushgateway)
  [ "${#missing[@]}" -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  say "installing ${missing[*]} (apt-get)"
  "${sudo[@]}" apt-get install -y -q "${missing[@]}" >&2 ||
    { "${sudo[@]}" apt-get update -q >&2 && "${sudo[@]}" apt-get install -y -q "${missing[@]}" >&2; } ||
    fail "apt-get install ${missing[*]} failed"
}
install_tools
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -f "$build/build.ninja" ]; then
  say "configuring $build"
  cmake -S "$repo" -B "$build" -G Ninja >&2 || fail "cmake configure failed"
fi
if [ "${HTTP_BENCH_NO_BUILD:-0}" != 1 ]; then
  say "building agent and agent-sink"
  cmake --build "$build" --target agent agent-sink -j2 >&2 || fail "build failed"
fi

# Percent of CPU time left idle over one second (other work on the machine skews every row).
idle_percent() {
  local before after
  before=$(head -1 /proc/stat)
  sleep 1
  after=$(head -1 /proc/stat)
  awk -v b="$before" -v a="$after" 'BEGIN {
    nb = split(b, x); split(a, y); total = 0
    for (i = 2; i <= nb; i++) total += y[i] - x[i]
    printf "%.0f", total ? 100 * ((y[5] + y[6]) - (x[5] + x[6])) / total : 0 }'
}
idle_at_start=$(idle_percent)
work=$(mktemp -d "${TMPDIR:-/tmp}/agent-http-bench.XXXXXX")
say "work dir $work"

# ---- measuring ----
declare -A rps p50 p99 cpu helper_cpu ok_requests
clk_tck=$(getconf CLK_TCK)

# CPU clock ticks used so far by the processes of one process group.
group_ticks() {
  local total=0 pid stat
  for pid in $(pgrep -g "$1"); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # the fields after the command name
    total=$((total + $(awk '{print $12 + $13}' <<<"$stat")))
  done
  echo "$total"
}

# Cores kept busy by TICKS clock ticks over SECONDS. Usage: cores_used TICKS SECONDS
cores_used() { awk -v t="$1" -v hz="$clk_tck" -v s="$2" 'BEGIN {printf "%.2f", t / hz / s}'; }

# Reads one key of wrk's RESULT line.
result_field() { grep -m1 '^RESULT ' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# One wrk run; prints nothing, leaves wrk's output in OUT. Usage: run_wrk OUT SECONDS MODE URL
run_wrk() {
  local out=$1 seconds=$2 mode=$3 url=$4
  # in the background, so that a signal to this script is handled at once
  HTTP_BENCH_MODE=$mode HTTP_BENCH_SAMPLES=$samples_per_request HTTP_BENCH_METRIC=$metric \
    setpriv --pdeathsig TERM -- wrk -t"$threads" -c"$connections" -d"${seconds}s" -s "$lua" "$url" >"$out" 2>&1 &
  wrk_pid=$!
  wait "$wrk_pid" || fail "wrk against $url failed" "$out"
  wrk_pid=""
  grep -q '^RESULT ' "$out" || fail "wrk printed no result" "$out"
  local field
  for field in connect read write timeout; do
    [ "$(result_field "$out" "$field")" = 0 ] || say "warning: wrk against $url: $field errors: $(result_field "$out" "$field")"
  done
  [ "$(result_field "$out" non2xx)" = 0 ] || say "warning: wrk against $url: $(result_field "$out" non2xx) non-2xx replies"
}

# Warm-up, then the measured run; the server's CPU is read from process group PGID,
# that of a helper (agent-sink) from HELPER_PGID when given.
# Usage: measure NAME PGID MODE URL [HELPER_PGID]
measure() {
  local name=$1 group=$2 mode=$3 url=$4 helper=${5:-}
  say "$name: ${warmup} s warm-up, then ${duration} s (wrk -t$threads -c$connections)"
  run_wrk "$work/wrk-$name-warmup.txt" "$warmup" "$mode" "$url"
  local before after out="$work/wrk-$name.txt"
  local helper_before=0 helper_after=0
  before=$(group_ticks "$group")
  [ -z "$helper" ] || helper_before=$(group_ticks "$helper")
  run_wrk "$out" "$duration" "$mode" "$url"
  after=$(group_ticks "$group")
  [ -z "$helper" ] || helper_after=$(group_ticks "$helper")
  check_alive
  local requests seconds
  requests=$(result_field "$out" requests)
  seconds=$(awk -v us="$(result_field "$out" duration_us)" 'BEGIN {print us / 1e6}')
  rps[$name]=$(awk -v n="$requests" -v s="$seconds" 'BEGIN {printf "%.0f", n / s}')
  p50[$name]=$(awk -v us="$(result_field "$out" p50_us)" 'BEGIN {printf "%.2f", us / 1000}')
  p99[$name]=$(awk -v us="$(result_field "$out" p99_us)" 'BEGIN {printf "%.2f", us / 1000}')
  cpu[$name]=$(cores_used $((after - before)) "$seconds")
  helper_cpu[$name]=$(cores_used $((helper_after - helper_before)) "$seconds")
  local run total=0
  for run in "$work/wrk-$name-warmup.txt" "$out"; do
    total=$((total + $(result_field "$run" requests) - $(result_field "$run" non2xx)))
  done
  ok_requests[$name]=$total
}

# ---- 2. the ceiling: nginx answering 200 ----
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/temp"
nginx_user=""
[ "$(id -u)" -eq 0 ] && nginx_user="user $(id -un);"  # as root, workers keep the current user
cat >"$work/nginx/nginx.conf" <<EOF
$nginx_user
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "ok\n"; }
  }
}
EOF
say "starting nginx on 127.0.0.1:$nginx_port"
launch nginx "$work/nginx/out.log" -- "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log"
wait_for nginx "$work/nginx/logs/error.log" port_open "$nginx_port"
measure nginx "$(last_pid)" get "http://127.0.0.1:$nginx_port/"
say "stopping nginx"
stop_last

# ---- 3. a real peer of the push path: Pushgateway, its own text format, nothing kept on disk ----
pushgateway_port=$(free_port)
say "starting Pushgateway on 127.0.0.1:$pushgateway_port"
launch pushgateway "$work/pushgateway.log" -- prometheus-pushgateway \
  --web.listen-address="127.0.0.1:$pushgateway_port" --persistence.file=""
wait_for Pushgateway "$work/pushgateway.log" port_open "$pushgateway_port"
measure pushgateway "$(last_pid)" pushgateway "http://127.0.0.1:$pushgateway_port/metrics/job/bench"
say "stopping Pushgateway"
stop_last

# ---- 4. ZooKeeper, agent-sink, the agent ----
start_zookeeper
start_sink
sink_pid=$(last_pid)
make_host_root
agent_port=$(free_port)
# the host collectors at their usual period: the agent's own samples stay out of the way
write_agent_config "$repo/etc/demo.json" "$work/cfg.json" "$agent_port" "{
  \"plugin\": {\"wget\": \"http://127.0.0.1:$nginx_port/\"},
  \"log\": {\"loglevel\": \"WARN\"},
  \"limit\": {\"cpu_disable\": true, \"memory_disable\": true},
  \"interval\": {\"cpu\": 60, \"net\": 60, \"mem\": 60, \"load\": 60, \"diskio\": 60, \"agent\": 60}}"
say "starting the agent (HTTP API on 127.0.0.1:$agent_port)"
read -r -a agent_env <<<"${HTTP_BENCH_AGENT_ENV:-}"
launch agent "$work/agent.err" AGENT_HOST_ROOT="$host_root" "${agent_env[@]}" -- "$build/bin/agent" -c "$work/cfg.json"
agent_pid=$(last_pid)
wait_for "the agent's HTTP API" "$work/agent.err" port_open "$agent_port"

# One push that went through tells that the agent found agent-sink through ZooKeeper.
probe_body="[{\"metric\":\"bench.http.probe\",\"endpoint\":\"bench-host\",\"value\":1,\"timestamp\":$(date +%s)}]"
push_accepted() {
  [ "$(curl -s -X POST --data "$probe_body" "http://127.0.0.1:$agent_port/api/update")" = success ]
}
wait_for "a push forwarded to agent-sink" "$work/agent.err" push_accepted

agent_url="http://127.0.0.1:$agent_port"
received_before=$(grep -o "\"$metric\"" "$work/requests.jsonl" | wc -l || true)
measure update "$agent_pid" update "$agent_url/api/update" "$sink_pid"
sleep 1  # requests still in flight when wrk stopped reach the sink
measure stats "$agent_pid" get "$agent_url/api/stats"

# ---- 5. report ----
received=$(( $(grep -o "\"$metric\"" "$work/requests.jsonl" | wc -l || true) - received_before ))
pushed=$((ok_requests[update] * samples_per_request))

ratio() { awk -v a="$1" -v b="${rps[nginx]}" 'BEGIN {printf "%.1f %%", 100 * a / b}'; }
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "${rps[$2]}" "${p50[$2]}" "${p99[$2]}" "$(ratio "${rps[$2]}")" "${cpu[$2]}"; }

echo
echo "wrk -t$threads -c$connections, ${duration} s per row after ${warmup} s warm-up, loopback;"
echo "$(nproc) cores shared by wrk and the server (${idle_at_start} % idle before the run)"
echo
echo "| what | req/s | p50 ms | p99 ms | of nginx | server CPU (cores) |"
echo "|---|---|---|---|---|---|"
row "agent POST /api/update, $samples_per_request samples/request, forwarded to agent-sink" update
row "agent GET /api/stats" stats
row "Pushgateway POST /metrics/job/bench, $samples_per_request samples/request (text format)" pushgateway
row "nginx GET / (return 200), the ceiling" nginx
echo
echo "update vs Pushgateway: $(awk -v a="${rps[update]}" -v b="${rps[pushgateway]}" 'BEGIN {printf "%.2f", a / b}') × its request rate"
echo
echo "update: $(awk -v r="${rps[update]}" -v n=$samples_per_request 'BEGIN {printf "%.0f", r * n}') samples/s pushed; agent-sink used ${helper_cpu[update]} cores"
echo "agent-sink received $received samples of $pushed pushed with a 2xx reply (warm-up included;"
echo "  requests still in flight when wrk stops are delivered without being counted by wrk)"
if [ "$received" -lt "$pushed" ] || [ "$received" -gt $((pushed + 2 * connections * samples_per_request)) ]; then
  say "warning: received and pushed samples differ more than the requests in flight explain"
fi
