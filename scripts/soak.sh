#!/usr/bin/env bash
# Soak: the service under a steady load of alarm, event and point changes
# (sent through the control socket) while its private redis-server is
# restarted every 20 s, for the given number of minutes (default 10). At the
# end, once the load has stopped, Redis must equal the platform's state (the
# live alarms in their records and all seven indexes, the newest 1000
# events, the latest value of the booked point), and the service's
# descriptors, threads and RSS must not have grown beyond a small margin
# since the end of the first minute. Not part of CI.
# usage: scripts/soak.sh [minutes]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

minutes="${1:-10}"
case "$minutes" in
  ''|*[!0-9]*|0) echo "usage: scripts/soak.sh [minutes]" >&2; exit 2 ;;
esac

dir=$(bash scripts/build.sh | tail -n 1)
bin="$root/$dir"
work=$(mktemp -d /tmp/qorvane-soak-XXXXXX)
mkdir -p "$work/config" "$work/log" "$work/redis"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sock="$work/ctl.sock"
cat > "$work/config/qorvane.xml" <<XML
<config><redis_config><ip>127.0.0.1</ip><port>$port</port><con_timeout>500</con_timeout>
<need_passwd>false</need_passwd><passwd></passwd></redis_config></config>
XML
cat > "$work/config/platform.xml" <<XML
<config><database><path>$bin/config/points.db</path></database>
<control><socket>$sock</socket></control></config>
XML

redis_pid=""
qorvane_pid=""
start_redis() {
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --daemonize no \
    --dir "$work/redis" --logfile "$work/redis/redis.log" &
  redis_pid=$!
  for _ in $(seq 1 100); do
    [ "$(redis-cli -p "$port" INFO server 2>/dev/null | sed -n 's/^process_id:\([0-9]*\).*/\1/p')" = "$redis_pid" ] && return 0
    sleep 0.05
  done
  echo "soak: redis-server did not come up on $port" >&2
  return 1
}
stop_redis() {
  if [ -n "$redis_pid" ]; then
    kill -TERM "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
    redis_pid=""
  fi
}
cleanup() {
  trap - INT TERM EXIT
  if [ -n "$qorvane_pid" ]; then
    kill -TERM "$qorvane_pid" 2>/dev/null || true
    wait "$qorvane_pid" 2>/dev/null || true
  fi
  stop_redis
  echo "soak: files in $work"
}
trap cleanup INT TERM EXIT

ctl() { "$bin/tools/qorvane-ctl" --socket "$sock" "$1" >/dev/null; }
sample() {  # descriptors threads rss_kib
  echo "$(ls "/proc/$qorvane_pid/fd" | wc -l) $(ls "/proc/$qorvane_pid/task" | wc -l)" \
       "$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$qorvane_pid/status")"
}

start_redis
QORVANE_CONFIG_DIR="$work/config" QORVANE_LOG_DIR="$work/log" "$bin/app/qorvane" -a soak \
  >"$work/log/stdout.txt" 2>"$work/log/stderr.txt" &
qorvane_pid=$!
for _ in $(seq 1 100); do
  "$bin/tools/qorvane-ctl" --socket "$sock" '{"cmd":"status"}' 2>/dev/null | grep -q '"running":true' && break
  sleep 0.1
done
redis-cli -p "$port" PUBLISH notice:collection:topic '["S01.AI.1.T101"]' >/dev/null

# The load: round i raises alarm u<i>, deletes u<i-20>, adds two events and
# sets the point to i. The platform's state follows from the last round.
end=$(( $(date +%s) + minutes * 60 ))
next_restart=$(( $(date +%s) + 20 ))
baseline=""
baseline_at=$(( $(date +%s) + 60 ))
round=0
restarts=0
while [ "$(date +%s)" -lt "$end" ]; do
  round=$((round + 1))
  ctl "{\"cmd\":\"alarm.add\",\"alarms\":[{\"uuid_base64\":\"u$round\",\"content\":\"alarm u$round\",\"priority\":$((1 + round % 4)),\"logic_state\":0,\"time_stamp\":$((1700000000000 + round))}]}"
  if [ "$round" -gt 20 ]; then ctl "{\"cmd\":\"alarm.delete\",\"uuids\":[\"u$((round - 20))\"]}"; fi
  ctl "{\"cmd\":\"event.add\",\"events\":[{\"content\":\"event $((2 * round - 1))\",\"priority\":1,\"time_stamp\":$((1700000000000 + 2 * round - 1))},{\"content\":\"event $((2 * round))\",\"priority\":1,\"time_stamp\":$((1700000000000 + 2 * round))}]}"
  ctl "{\"cmd\":\"point.set\",\"table\":\"analog\",\"tag\":\"S01.AI.T101\",\"value\":$round,\"status\":0}"
  now=$(date +%s)
  if [ -z "$baseline" ] && [ "$now" -ge "$baseline_at" ]; then baseline=$(sample); fi
  if [ "$now" -ge "$next_restart" ]; then
    stop_redis
    start_redis
    redis-cli -p "$port" PUBLISH notice:collection:topic '["S01.AI.1.T101"]' >/dev/null
    restarts=$((restarts + 1))
    next_restart=$((now + 20))
  fi
done
[ -n "$baseline" ] || baseline=$(sample)
echo "soak: $round rounds, $restarts Redis restarts in $minutes min"

# Redis must reach the platform's state within 60 s of the last change.
python3 - "$port" "$round" "$baseline" "$(sample)" <<'PY'
import json, subprocess, sys, time
port, rounds = sys.argv[1], int(sys.argv[2])
base, last = [list(map(int, a.split())) for a in sys.argv[3:5]]

def cli(*args):
    out = subprocess.run(["redis-cli", "-p", port, "--raw", *args], capture_output=True, text=True).stdout
    return [l for l in out.split("\n") if l != ""]

def record(key):
    r = cli("GET", key)
    try:
        return json.loads(r[0]) if r else {}
    except ValueError:
        return {}

def records(prefix, indexes):
    members = [sorted(cli("ZRANGE", k, "0", "-1")) for k in indexes]
    ids = [k[len(prefix):] for k in cli("KEYS", prefix + "*") if k[len(prefix):].isdigit()]
    return members, sorted(ids)

want_alarms = sorted(f"alarm u{i}" for i in range(max(1, rounds - 19), rounds + 1))
total_events = 2 * rounds
want_events = sorted(f"event {i}" for i in range(max(1, total_events - 999), total_events + 1))
alm_idx = ["alm:in:" + k for k in ["priority", "regionid", "locationid", "alarmtype", "devtype", "time", "status"]]
evt_idx = ["evt:in:" + k for k in ["priority", "regionid", "locationid", "alarmtype", "devtype", "time"]]

def check():
    problems = []
    m, ids = records("alm:in:", alm_idx)
    if any(x != ids for x in m): problems.append("alarm indexes and records differ")
    got = sorted(str(record("alm:in:" + i).get("content", "?")) for i in ids)
    if got != want_alarms: problems.append(f"alarms: {len(got)} in Redis, {len(want_alarms)} live")
    m, ids = records("evt:in:", evt_idx)
    if any(x != ids for x in m): problems.append("event indexes and records differ")
    got = sorted(str((record("evt:in:" + i).get("event") or ["?"] * 8)[7]) for i in ids)
    if got != want_events: problems.append(f"events: {len(got)} in Redis, want the newest {len(want_events)}")
    value = record("S01.AI.1.T101").get("value")
    if value != f"{rounds:.6f}": problems.append(f"value {value}, latest {rounds}")
    return problems

deadline = time.time() + 60
problems = check()
while problems and time.time() < deadline:
    time.sleep(1)
    problems = check()
print(f"soak: descriptors {base[0]} -> {last[0]}, threads {base[1]} -> {last[1]}, RSS {base[2]} -> {last[2]} KiB")
if last[0] > base[0] + 2: problems.append("descriptors grew")
if last[1] > base[1]: problems.append("threads grew")
if last[2] > base[2] * 3 // 2 + 8192: problems.append("RSS grew by more than half")
for p in problems: print("soak: FAIL:", p)
sys.exit(1 if problems else 0)
PY
echo "soak: passed"
