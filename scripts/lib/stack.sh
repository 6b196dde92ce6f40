# Start-up of the agent's local stand-ins for its central services (ZooKeeper,
# agent-sink as transfer and heartbeat service and as the download server of one
# signed plugin),
# the agent's configuration and private host root, and the process handling
# around them, for the scripts that run the agent on this machine (scripts/demo,
# bench/run, bench/http_bench.sh). Sourced, not run; bash only.
#
# The sourcing script sets `stack_name` (prefix of messages), `build` (the CMake
# build dir holding bin/) and `work` (its temp work dir) before starting
# anything, and calls `stop_all` from its exit trap. Every component runs in a
# session (and process group) of its own that gets SIGTERM when the script
# dies, so nothing outlives the script.

stack_name=${stack_name:-stack}
start_limit=${start_limit:-60}  # seconds each component gets to come up
work=${work:-}

pids=()   # process-group leaders started here, stopped in reverse order
names=()  # their names, for messages
logs=()   # their logs, for the tail shown when one fails

say() { printf '%s: %s\n' "$stack_name" "$*" >&2; }

# Prints the last lines of a component's log.
show_tail() {
  local log=$1
  [ -s "$log" ] || return 0
  echo "---- last lines of $log ----" >&2
  tail -n 30 "$log" >&2
  echo "----" >&2
}

fail() {
  say "FAILED: $1"
  [ -n "${2:-}" ] && show_tail "$2"
  exit 1
}

# Stops one process group: SIGTERM, then SIGKILL after `grace` seconds.
stop_group() {
  local pid=$1 grace=$2
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  local waited=0
  while kill -0 -- "-$pid" 2>/dev/null && [ "$waited" -lt $((grace * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Stops every component, the last started first. The agent writes its queues
# to the resend store on SIGTERM: each group gets 10 s.
stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_group "${pids[i]}" 10
  done
}

# Starts a command in a session (and process group) of its own that ends with
# the calling script even when that one is killed; its output goes to LOG ("-":
# the script's own output). Usage: launch NAME LOG [ENV=VALUE...] -- CMD...
launch() {
  local name=$1 log=$2
  shift 2
  local env=()
  while [ "$1" != "--" ]; do env+=("$1"); shift; done
  shift
  if [ "$log" = - ]; then
    setsid setpriv --pdeathsig TERM -- env "${env[@]}" "$@" </dev/null &
    log=""
  else
    setsid setpriv --pdeathsig TERM -- env "${env[@]}" "$@" </dev/null >"$log" 2>&1 &
  fi
  pids+=("$!")
  names+=("$name")
  logs+=("$log")
}

# The pid of the last component launched.
last_pid() { echo "${pids[${#pids[@]} - 1]}"; }

# Fails with the component's log when one is no longer running.
check_alive() {
  local i
  for i in "${!pids[@]}"; do
    kill -0 "${pids[i]}" 2>/dev/null || fail "${names[i]} exited" "${logs[i]}"
  done
}

# Waits until CHECK (a command) succeeds, at most start_limit seconds.
# Usage: wait_for WHAT LOG CHECK...
wait_for() {
  local what=$1 log=$2
  shift 2
  local deadline=$((SECONDS + start_limit))
  until "$@" 2>/dev/null; do
    check_alive
    [ "$SECONDS" -lt "$deadline" ] || fail "$what did not come up within ${start_limit} s" "$log"
    sleep 0.2
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port_open() {
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1"
}

zk_serving() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)
s.sendall(b"srvr")
s.shutdown(socket.SHUT_WR)
reply = b""
while chunk := s.recv(512):
    reply += chunk
sys.exit(0 if b"Mode:" in reply else 1)
EOF
}

# A kernel line of the system log, as syslog writes it.
kernel_line() {
  printf '%s demo-host kernel: [%12.6f] %s\n' "$(date '+%b %e %H:%M:%S')" "$(cut -d' ' -f1 /proc/uptime)" "$1"
}

# ZooKeeper on a free loopback port, data in the work dir. Sets zk_port.
start_zookeeper() {
  mkdir -p "$work/zk/data"
  zk_port=$(free_port)
  cat >"$work/zk/zoo.cfg" <<EOF
tickTime=500
dataDir=$work/zk/data
clientPort=$zk_port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=srvr,ruok
EOF
  say "starting ZooKeeper on 127.0.0.1:$zk_port"
  launch zookeeper "$work/zk/server.log" -- \
    java -Xms32m -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Dzookeeper.snapshot.trust.empty=true \
    -Dorg.slf4j.simpleLogger.defaultLogLevel=warn \
    -cp /usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar \
    org.apache.zookeeper.server.ZooKeeperServerMain "$work/zk/zoo.cfg"
  wait_for ZooKeeper "$work/zk/server.log" zk_serving "$zk_port"
}

# One plugin script, signed with a throwaway Ed25519 key pair of the work dir,
# put with its signature (SCRIPT.sig) into the directory that start_sink serves
# over HTTP on www_port. The agent's configuration names the public key.
# Usage: publish_plugin SCRIPT. Sets www_port, plugin_script, plugin_md5, verify_key.
publish_plugin() {
  mkdir -p "$work/www" "$work/keys"
  plugin_script=$(basename "$1")
  cp "$1" "$work/www/$plugin_script"
  plugin_md5=$(md5sum "$work/www/$plugin_script" | cut -d' ' -f1)
  openssl genpkey -algorithm ed25519 -out "$work/keys/signing.pem" || fail "openssl cannot make an Ed25519 key"
  openssl pkey -in "$work/keys/signing.pem" -pubout -out "$work/keys/verify.pem"
  openssl pkeyutl -sign -rawin -inkey "$work/keys/signing.pem" -in "$work/www/$plugin_script" |
    base64 -w0 >"$work/www/$plugin_script.sig"
  verify_key="$work/keys/verify.pem"
  www_port=$(free_port)
  say "plugin $plugin_script signed, to be served by agent-sink on http://127.0.0.1:$www_port/"
}

# The settings agent-sink hands out (see tools/sink/settings.h): the plugin of
# publish_plugin, the processes and ports to watch and one kernel-log rule.
# Usage: write_sink_settings FREQUENCY_S METRIC KLOG_TYPE PROCESSES_JSON PORTS_JSON
# (e.g. '[{"ProcessName": "java", "ProcessType": 1}]' '[2181]'). Sets sink_settings.
write_sink_settings() {
  local frequency=$1 metric=$2 klog_type=$3 processes=$4 ports=$5
  sink_settings="$work/sink.json"
  cat >"$sink_settings" <<EOF
{
  "plugins": [{"Id": 1, "Frequency": $frequency, "ScriptName": "$plugin_script", "ScriptMD5": "$plugin_md5",
               "MetricName": "$metric", "ReportType": 0, "ScriptTimeout": 5,
               "DownloadDomainName": "http://127.0.0.1:$www_port/"}],
  "processes": $processes,
  "ports": $ports,
  "klog": [{"Id": 1, "Name": "Out of memory", "Content": "the OOM killer ran", "ShortName": "$klog_type"}]
}
EOF
}

# agent-sink registered as transfer and heartbeat service, handing out what
# SETTINGS holds (nothing without it); every request it gets is logged to
# $work/requests.jsonl. Listens on sink_port when set, on any free port
# otherwise; after publish_plugin it also serves the plugin on www_port.
# Usage: start_sink [SETTINGS]. Sets sink_addr.
start_sink() {
  : "${build:?the build dir, set by the sourcing script}"
  local settings=() scripts=()
  [ -n "${1:-}" ] && settings=(--config "$1")
  [ -n "${www_port:-}" ] && scripts=(--scripts "$work/www" --scripts-listen "127.0.0.1:$www_port")
  say "starting agent-sink"
  launch agent-sink "$work/sink.err" -- "$build/bin/agent-sink" --listen "127.0.0.1:${sink_port:-0}" \
    --zk "127.0.0.1:$zk_port" --register /services/transfer --register /services/heartbeat "${settings[@]}" \
    "${scripts[@]}" --out "$work/requests.jsonl" --rate 0
  # the sink's first line of output is "listening host:port", then "scripts host:port" when serving scripts
  wait_for agent-sink "$work/sink.err" grep -q '^listening ' "$work/sink.err"
  sink_addr=$(grep -m1 '^listening ' "$work/sink.err" | cut -d' ' -f2)
  say "agent-sink listening on $sink_addr"
  if [ -n "${www_port:-}" ]; then
    wait_for "agent-sink's script server" "$work/sink.err" grep -q '^scripts ' "$work/sink.err"
    say "agent-sink serving the plugin on http://127.0.0.1:$www_port/"
  fi
}

# The stack the agent is measured on (bench/run, bench/perf/link_order.sh): ZooKeeper; agent-sink
# handing out PLUGIN every 60 s as METRIC, the java and agent-sink processes, three ports and one
# kernel-log rule of KLOG_TYPE; a host root; the agent's configuration etc/cfg.example.json with
# limits off in $work/cfg.json. Usage: start_bench_stack PLUGIN METRIC KLOG_TYPE.
start_bench_stack() {
  : "${repo:?the repository, set by the sourcing script}"
  start_zookeeper
  publish_plugin "$1"
  sink_port=$(free_port)
  write_sink_settings 60 "$2" "$3" \
    '[{"ProcessName": "java", "ProcessType": 1}, {"ProcessName": "agent-sink", "ProcessType": 1}]' \
    "[$zk_port, $www_port, $sink_port]"
  start_sink "$sink_settings"
  make_host_root
  write_agent_config "$repo/etc/cfg.example.json" "$work/cfg.json" "$(free_port)" \
    '{"limit": {"cpu_disable": true, "memory_disable": true}}'
}

# A host root for the agent (AGENT_HOST_ROOT) whose /proc, /sys, /etc, /dev
# and /run are the real ones and whose /var/log/messages is private.
# Sets host_root.
make_host_root() {
  host_root="$work/root"
  mkdir -p "$host_root/var/log"
  local dir
  for dir in proc sys etc dev run; do ln -sfn "/$dir" "$host_root/$dir"; done
  kernel_line "$stack_name: boot" >"$host_root/var/log/messages"
}

# The agent's configuration: BASE with the work dir's paths, the local
# ZooKeeper, the plugin's download server and key (after publish_plugin) and
# the HTTP API on HTTP_PORT, then OVERRIDES (a JSON object merged key by key) applied.
# Usage: write_agent_config BASE OUT HTTP_PORT [OVERRIDES_JSON]
write_agent_config() {
  local overrides=${4:-'{}'}
  mkdir -p "$work/plugin" "$work/log" "$work/resend"
  python3 - "$1" "$2" "$3" "$overrides" "$work" "$zk_port" "${www_port:-0}" "${plugin_script:-}" "${verify_key:-}" <<'EOF'
import json, sys
base, out, http_port, overrides, work, zk_port, www_port, script, verify_key = sys.argv[1:]

def merge(into, changes):
    for key, value in changes.items():
        if isinstance(value, dict) and isinstance(into.get(key), dict):
            merge(into[key], value)
        else:
            into[key] = value

config = json.load(open(base))
merge(config, {
    "zk": f"127.0.0.1:{zk_port}",
    "plugin": {"dir": f"{work}/plugin/", "wget": f"http://127.0.0.1:{www_port}/{script}"},
    "log": {"logdir": f"{work}/log"},
    "resend": {"datadir": f"{work}/resend", "datadirgray": f"{work}/resend_gray"},
    "http": {"enabled": True, "listen_port": int(http_port)},
})
if verify_key:
    merge(config, {"plugin": {"verify_key": verify_key}})
merge(config, json.loads(overrides))
json.dump(config, open(out, "w"), indent=2)
EOF
}
