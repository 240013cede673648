#!/usr/bin/env bash
# Runs the demo: the qorvane service on the simulated platform (this node is
# master, platform.xml's simulator is switched on) and the web viewer for
# the sample points (web/sample-points.txt) on http://127.0.0.1:8080/
# (QORVANE_WEB_PORT picks another port; when it is taken a free one is used).
#
# Redis: a private redis-server of the demo on a free loopback port, unless
# --redis HOST:PORT names the Redis to write to. The demo never writes into
# a Redis it did not start without that flag: it writes a whole simulated
# plant, alarm and event lists included.
# Logs: the service's log is in build/log (beside the binaries; the build
# directory is $QORVANE_BUILD_DIR, default build), or in
# --log-dir DIR; the viewer's log and the private redis-server's files are
# in .run/. Ctrl-C stops the viewer, the service and the private
# redis-server.
# --sparkplug: the plant comes over the wire instead of from the simulator:
# Debian's mosquitto on a free loopback port, a Sparkplug B edge node
# (tests/sparkplug/plant_edge.mjs, Eclipse Tahu's client) publishing the
# viewer's points, and the platform as the Sparkplug host (map_by_name).
# usage: scripts/run.sh [--redis HOST:PORT] [--log-dir DIR] [--sparkplug]
set -euo pipefail
usage() { echo "usage: scripts/run.sh [--redis HOST:PORT] [--log-dir DIR] [--sparkplug]" >&2; exit 2; }
redis_arg=""
log_dir=""
sparkplug=""
while [ $# -gt 0 ]; do
  case "$1" in
    --redis) [ $# -ge 2 ] || usage; redis_arg="$2"; shift 2 ;;
    --log-dir) [ $# -ge 2 ] || usage; log_dir="$2"; shift 2 ;;
    --sparkplug) sparkplug=1; shift ;;
    -h|--help) sed -n '2,19s/^# \{0,1\}//p' "$0"; echo; usage ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
if [ -n "$redis_arg" ] && ! [[ "$redis_arg" =~ ^[^:]+:[0-9]+$ ]]; then
  echo "run.sh: --redis wants HOST:PORT, got '$redis_arg'" >&2
  exit 2
fi
if [ -n "$log_dir" ]; then
  mkdir -p "$log_dir"
  log_dir=$(cd "$log_dir" && pwd)
fi
cd "$(dirname "$0")/.."
root=$PWD

# Only what the demo runs: the service, its control tool and the sample
# point database (not the tests and benchmarks of a full build).
dir="${QORVANE_BUILD_DIR:-build}"
bash scripts/setup.sh >&2
if [ ! -x "$dir/app/qorvane" ]; then
  echo "demo: first build of qorvane and qorvane-ctl in $dir/ (a few minutes on a small machine)"
fi
cmake -S . -B "$dir" -G Ninja -DQORVANE_SANITIZE= >/dev/null
cmake --build "$dir" -j"$(nproc)" --target qorvane qorvane-ctl qv_points_db
bin="$root/$dir"
run="$root/.run"
mkdir -p "$run/config" "$run/log" "$run/redis"
# A fresh copy of the sample configuration, with the built point database.
cp config/qorvane.xml config/platform.xml config/log4cplus.properties "$run/config/"
cp "$dir/config/points.db" "$run/config/points.db"
if [ -z "$sparkplug" ]; then
  sed -i 's|<enabled>false</enabled>|<enabled>true</enabled>|' "$run/config/platform.xml"
fi

redis_pid=""
qorvane_pid=""
web_pid=""
mqtt_pid=""
edge_pid=""

cleanup() {
  trap - INT TERM EXIT
  for pid in "$edge_pid" "$mqtt_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ -n "$web_pid" ] && kill -0 "$web_pid" 2>/dev/null; then
    kill -TERM "$web_pid" 2>/dev/null || true
    wait "$web_pid" 2>/dev/null || true
  fi
  if [ -n "$qorvane_pid" ] && kill -0 "$qorvane_pid" 2>/dev/null; then
    kill -TERM "$qorvane_pid" 2>/dev/null || true
    wait "$qorvane_pid" 2>/dev/null || true
  fi
  if [ -n "$redis_pid" ]; then
    # Ctrl-C reaches the whole process group: redis-server may be gone already.
    if kill -0 "$redis_pid" 2>/dev/null; then
      redis-cli -h "$host" -p "$port" shutdown nosave >/dev/null 2>&1 || kill -TERM "$redis_pid" 2>/dev/null || true
    fi
    wait "$redis_pid" 2>/dev/null || true
    echo "demo: private redis-server stopped"
  fi
}
trap cleanup INT TERM EXIT

if [ -n "$redis_arg" ]; then
  host=${redis_arg%:*}
  port=${redis_arg##*:}
  echo "demo: writing into the Redis at $host:$port (--redis)"
else
  # A loopback port where nothing listens, and a server that is ours: its
  # process id is the one started here.
  host=127.0.0.1
  port=""
  for _ in $(seq 1 20); do
    candidate=$((20000 + RANDOM % 20000))
    if (exec 3<>"/dev/tcp/$host/$candidate") 2>/dev/null; then continue; fi
    redis-server --bind "$host" --port "$candidate" --save '' --appendonly no --daemonize no \
      --dir "$run/redis" --logfile "$run/redis/redis.log" &
    redis_pid=$!
    for _ in $(seq 1 50); do
      if [ "$(redis-cli -h "$host" -p "$candidate" info server 2>/dev/null |
          sed -n 's/^process_id:\([0-9]*\).*/\1/p')" = "$redis_pid" ]; then
        port=$candidate
        break
      fi
      kill -0 "$redis_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$port" ] && break
    kill -TERM "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
    redis_pid=""
  done
  if [ -z "$port" ]; then
    echo "demo: could not start a private redis-server (see $run/redis/redis.log)" >&2
    exit 1
  fi
  echo "demo: private redis-server started on $host:$port (pid $redis_pid)"
fi
# The service writes to that Redis only.
sed -i -e "0,/<ip>[^<]*<\/ip>/s//<ip>$host<\/ip>/" -e "0,/<port>[0-9]*<\/port>/s//<port>$port<\/port>/" \
  "$run/config/qorvane.xml"

# Metrics on a free loopback port, so that the demo never clashes with a
# service already listening on the shipped config's port.
metrics_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo 0)
if [ "$metrics_port" != 0 ]; then
  sed -i "s|<listen>[^<]*</listen>|<listen>127.0.0.1:$metrics_port</listen>|" "$run/config/qorvane.xml"
  echo "demo: metrics on http://127.0.0.1:$metrics_port/metrics"
else
  sed -i "s|<listen>[^<]*</listen>|<listen></listen>|" "$run/config/qorvane.xml"
fi

# --sparkplug: a private broker and the edge node; the host follows group "plant".
if [ -n "$sparkplug" ]; then
  mkdir -p "$run/mqtt"
  mqtt_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n' "$mqtt_port" \
    > "$run/mqtt/mosquitto.conf"
  mosquitto -c "$run/mqtt/mosquitto.conf" > "$run/mqtt/mosquitto.log" 2>&1 &
  mqtt_pid=$!
  for _ in $(seq 1 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null; then break; fi
    kill -0 "$mqtt_pid" 2>/dev/null || { echo "demo: mosquitto did not start, see $run/mqtt/mosquitto.log" >&2; exit 1; }
    sleep 0.1
  done
  sed -i "s|</config>|  <sparkplug>\n    <host>127.0.0.1</host>\n    <port>$mqtt_port</port>\n    <host_id>qorvane-demo</host_id>\n    <groups>plant</groups>\n    <map_by_name>true</map_by_name>\n  </sparkplug>\n</config>|" \
    "$run/config/platform.xml"
  node tests/sparkplug/plant_edge.mjs "mqtt://127.0.0.1:$mqtt_port" plant demo-edge web/sample-points.txt \
    > "$run/log/plant-edge.log" 2>&1 &
  edge_pid=$!
  echo "demo: mosquitto on 127.0.0.1:$mqtt_port, edge node plant/demo-edge (log: $run/log/plant-edge.log)"
fi

export QORVANE_CONFIG_DIR="$run/config"
# Without --log-dir the binary's own default: <build>/log, beside the binaries.
if [ -n "$log_dir" ]; then
  export QORVANE_LOG_DIR="$log_dir"
  service_log="$log_dir/qorvane-demo.log"
else
  unset QORVANE_LOG_DIR
  service_log="$bin/log/qorvane-demo.log"
fi
sock="${XDG_RUNTIME_DIR:-/tmp}/qorvane-demo.sock"
plant_text="a simulated plant that changes points and raises alarms and events"
if [ -n "$sparkplug" ]; then plant_text="a plant fed over MQTT by a Sparkplug B edge node"; fi
cat <<INFO

qorvane is starting (application "demo", master) on $plant_text.
Ctrl-C stops it.
  log:              $service_log
  status:           $bin/tools/qorvane-ctl --socket $sock '{"cmd":"status"}'
  (the web viewer below asks for its own points; a PUBLISH of yours replaces
   them until the viewer asks again)
  ask for values:   redis-cli -h $host -p $port PUBLISH notice:collection:topic '["S01.AI.1.T101","S01.DI.2.Q1","S02.MI.3.M301","S01.PI.0.E401"]'
  watch notices:    redis-cli -h $host -p $port SUBSCRIBE notice:web:topic changeNotice
  read a value:     redis-cli -h $host -p $port GET S01.AI.1.T101
  live alarms:      redis-cli -h $host -p $port ZRANGE alm:in:time 0 -1 WITHSCORES
  read an alarm:    redis-cli -h $host -p $port GET alm:in:<id from the list above>
  newest events:    redis-cli -h $host -p $port ZRANGE evt:in:time 0 -1 WITHSCORES
  change a point:   $bin/tools/qorvane-ctl --socket $sock '{"cmd":"point.set","table":"analog","tag":"S01.AI.T101","value":21.5,"status":0}'

INFO
"$bin/app/qorvane" -a demo &
qorvane_pid=$!

# The web viewer: the plant in a browser.
start_viewer() {
  : > "$run/log/viewer.log"
  node web/server.js --redis "$host:$port" --listen "127.0.0.1:$1" --points web/sample-points.txt \
    >> "$run/log/viewer.log" 2>&1 &
  web_pid=$!
  for _ in $(seq 1 50); do
    url=$(sed -n 's|^viewer: listening on \(http://.*\)$|\1|p' "$run/log/viewer.log")
    if [ -n "$url" ]; then return 0; fi
    kill -0 "$web_pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$web_pid" 2>/dev/null || true
  web_pid=""
  return 1
}
url=""
web_port="${QORVANE_WEB_PORT:-8080}"
if start_viewer "$web_port" || start_viewer 0; then
  echo "demo: web viewer on $url   (log: $run/log/viewer.log)"
else
  echo "demo: the web viewer did not start, see $run/log/viewer.log" >&2
fi
set +e
wait "$qorvane_pid"
code=$?
set -e
qorvane_pid=""
exit "$code"
