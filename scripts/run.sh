#!/usr/bin/env bash
# Runs the demo: the qorvane service on the simulated platform (this node is
# master, platform.xml's simulator is switched on), writing to Redis at the
# configured address (127.0.0.1:6379), and the web viewer for the sample
# points (web/sample-points.txt) on http://127.0.0.1:8080/ (QORVANE_WEB_PORT
# picks another port; when it is taken a free one is used).
# When nothing answers there, a private redis-server is started for the
# demo. Ctrl-C stops the viewer, the service and the private redis-server.
# usage: scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

dir=$(bash scripts/build.sh | tail -n 1)
bin="$root/$dir"
run="$root/.run"
mkdir -p "$run/config" "$run/log" "$run/redis"
# A fresh copy of the sample configuration, with the built point database.
cp config/qorvane.xml config/platform.xml config/log4cplus.properties "$run/config/"
cp "$dir/config/points.db" "$run/config/points.db"
sed -i 's|<enabled>false</enabled>|<enabled>true</enabled>|' "$run/config/platform.xml"

host=127.0.0.1
port=$(sed -n 's|.*<port>\([0-9]*\)</port>.*|\1|p' config/qorvane.xml | head -n 1)
redis_pid=""
qorvane_pid=""
web_pid=""

cleanup() {
  trap - INT TERM EXIT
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

if redis-cli -h "$host" -p "$port" ping >/dev/null 2>&1; then
  echo "demo: using the redis-server already answering on $host:$port"
else
  redis-server --bind "$host" --port "$port" --save '' --appendonly no --daemonize no \
    --dir "$run/redis" --logfile "$run/redis/redis.log" &
  redis_pid=$!
  for _ in $(seq 1 50); do
    redis-cli -h "$host" -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  echo "demo: private redis-server started on $host:$port (pid $redis_pid)"
fi

export QORVANE_CONFIG_DIR="$run/config"
export QORVANE_LOG_DIR="$run/log"
sock="${XDG_RUNTIME_DIR:-/tmp}/qorvane-demo.sock"
cat <<INFO

qorvane is starting (application "demo", master) on a simulated plant that
changes points and raises alarms and events. Ctrl-C stops it.
  log:              $run/log/qorvane-demo.log
  status:           $bin/tools/qorvane-ctl --socket $sock '{"cmd":"status"}'
  (the web viewer below asks for its own points; a PUBLISH of yours replaces
   them until the viewer asks again)
  ask for values:   redis-cli -p $port PUBLISH notice:collection:topic '["S01.AI.1.T101","S01.DI.2.Q1","S02.MI.3.M301","S01.PI.0.E401"]'
  watch notices:    redis-cli -p $port SUBSCRIBE notice:web:topic changeNotice
  read a value:     redis-cli -p $port GET S01.AI.1.T101
  live alarms:      redis-cli -p $port ZRANGE alm:in:time 0 -1 WITHSCORES
  read an alarm:    redis-cli -p $port GET alm:in:<id from the list above>
  newest events:    redis-cli -p $port ZRANGE evt:in:time 0 -1 WITHSCORES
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
