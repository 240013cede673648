#!/usr/bin/env bash
# Every performance figure of qorvane next to the Redis server's own limit
# for the same work, measured in one run against ONE private redis-server
# (free loopback port, no persistence, stopped on exit), repeated and shown
# as min / median / max of the per-repetition ratio ours / limit.
#
#   bash bench/table.sh                  builds build-bench/ (Release) first
#   QORVANE_TABLE_REPS=5 bash bench/table.sh
#   QORVANE_TABLE_POINTS=10000 bash bench/table.sh   service rows of 10 000 points only
#
# Rows (each repetition runs ours, then the limit, back to back): what each
# measures is in docs/performance.md. bench/table_report.py prints the table.
set -euo pipefail
cd "$(dirname "$0")/.."

reps="${QORVANE_TABLE_REPS:-3}"
[[ "$reps" =~ ^[1-9][0-9]*$ ]] || { echo "QORVANE_TABLE_REPS must be a positive integer" >&2; exit 2; }
rate="${QORVANE_TABLE_RATE:-1000000}"   # simulator point changes offered per second
seconds="${QORVANE_TABLE_SECONDS:-5}"   # measuring window of a service row
build=build-bench
# Plants of the "service N points" rows (QORVANE_TABLE_POINTS="10000 100000").
read -r -a service_points <<<"${QORVANE_TABLE_POINTS:-10000 100000}"
for n in "${service_points[@]}"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "QORVANE_TABLE_POINTS must list positive integers" >&2; exit 2; }
done
alarm_counts=(10000 100000)
# The overload rows offer 3 and 10 times the service's capacity: the values
# the 10 000-point service row wrote at $rate offered in the same
# repetition (without that row, QORVANE_TABLE_CAPACITY, else searched).
capacity_given="${QORVANE_TABLE_CAPACITY:-}"
[ -z "$capacity_given" ] || [[ "$capacity_given" =~ ^[1-9][0-9]*$ ]] ||
  { echo "QORVANE_TABLE_CAPACITY must be a positive integer" >&2; exit 2; }
freshness=100   # marker samples per overload run

bash scripts/setup.sh >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" -j"$(nproc)" --target qorvane redis_pipeline_bench alarm_rewrite_bench \
  event_rewrite_bench alarm_memory_bench audit_bench sparkplug_bench >&2
for tool in redis-server redis-cli redis-benchmark python3 timeout; do
  command -v "$tool" >/dev/null || { echo "table: $tool not found" >&2; exit 2; }
done

work="$(mktemp -d /tmp/qorvane-table-XXXXXX)"
redis_pid=""
cleanup() {
  if [ -n "$redis_pid" ]; then
    kill "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
  --protected-mode no --dir "$work" --logfile "$work/redis.log" &
redis_pid=$!
cli() { redis-cli -p "$port" "$@"; }
for _ in $(seq 100); do
  [ "$(cli PING 2>/dev/null)" = "PONG" ] && break
  sleep 0.1
done
[ "$(cli PING 2>/dev/null)" = "PONG" ] || { echo "table: redis-server does not answer" >&2; exit 1; }
flush() { [ "$(cli FLUSHALL)" = "OK" ] || { echo "table: FLUSHALL failed" >&2; exit 1; }; }
export QORVANE_BENCH_REDIS_PORT="$port"

# rbench <name> <args...>: one redis-benchmark run; its rate appended to $work/<name>.rates.
rbench() {
  local name="$1" out rate
  shift
  echo "table: redis-benchmark $name" >&2
  out="$(timeout 300 redis-benchmark -p "$port" -c 1 -q "$@" 2>&1)" ||
    { echo "table: redis-benchmark failed: $out" | tail -c 400 >&2; exit 1; }
  rate="$(printf '%s\n' "$out" | tr '\r' '\n' | grep -o '[0-9.]* requests per second' | tail -n 1 | cut -d' ' -f1)"
  [ -n "$rate" ] || { echo "table: no rate in redis-benchmark's output" >&2; exit 1; }
  echo "$rate" >>"$work/$name.rates"
}

# gbench <exe> <name> <filter> [args...]: one run, Google Benchmark JSON in $work/<name>.json.
gbench() {
  echo "table: $1 $3" >&2
  timeout 1800 "$build/bench/$1" --benchmark_filter="$3" --benchmark_out="$work/$2.json" \
    --benchmark_out_format=json "${@:4}" >"$work/$2.log" 2>&1 ||
    { echo "table: $1 failed" >&2; tail -n 20 "$work/$2.log" >&2; exit 1; }
}

for rep in $(seq "$reps"); do
  echo "table: repetition $rep of $reps" >&2
  for n in "${service_points[@]}"; do
    flush
    python3 bench/service_bench.py --build "$build" --port "$port" --points "$n" --rate "$rate" \
      --seconds "$seconds" --work "$work" >>"$work/service$n.jsonl"
    size="$(tail -n 1 "$work/service$n.jsonl" | python3 -c 'import json,sys; print(json.load(sys.stdin)["record_bytes"])')"
    key="$(tail -n 1 "$work/service$n.jsonl" | python3 -c 'import json,sys; print("K" * json.load(sys.stdin)["key_bytes"])')"
    flush
    rbench "set$n" -P 1000 -t set -d "$size" -r "$n" -n 1000000
    rbench "pub$n" -P 1000 -n 1000000 PUBLISH notice:web:topic "$key"
  done
  flush
  python3 bench/service_bench.py --build "$build" --port "$port" --points 10000 --rate 20000 \
    --seconds 2 --latency 300 --work "$work" >>"$work/latency.jsonl"
  flush
  # Ours and the client take turns in a random order (run one after the
  # other, the second ran on a server in another state): the median of 5.
  for a in "${alarm_counts[@]}"; do
    gbench alarm_rewrite_bench "alarm$a.$rep" "BM_Alarm(FullRewrite|RewriteClient)/$a/" \
      --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_enable_random_interleaving=true
  done
  flush
  # A rewrite of 1000 events takes milliseconds: the median of 9 runs, in
  # turns as above.
  gbench event_rewrite_bench "event1000.$rep" 'BM_Event(FullRewrite|RewriteClient)/1000/' \
    --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true
  flush
  gbench alarm_memory_bench "almrss.$rep" 'BM_AlarmRewritePeakRss/100000/'
  flush
  echo "table: binary_rss_bench" >&2
  python3 bench/binary_rss_bench.py --build "$build" --port "$port" --alarms 100000 \
    --work "$work" >>"$work/binrss.jsonl"
  flush
  gbench audit_bench "audit.$rep" 'BM_(AuditRedisCpu|RepairAfterDelete)'
  gbench sparkplug_bench "spb.$rep" 'BM_SparkplugMetricChanges/1000/'
  capacity="$capacity_given"
  if [ -s "$work/service10000.jsonl" ]; then
    capacity="$(tail -n 1 "$work/service10000.jsonl" | python3 -c 'import json,sys; print(round(json.load(sys.stdin)["written"]))')"
  fi
  python3 bench/overload_bench.py --build "$build" --port "$port" --points 10000 \
    --seconds "$seconds" --work "$work" --latency "$freshness" \
    ${capacity:+--capacity "$capacity"} >>"$work/overload.jsonl"
  # A searched capacity holds for the later repetitions.
  [ -n "$capacity_given" ] || [ -s "$work/service10000.jsonl" ] ||
    capacity_given="$(tail -n 1 "$work/overload.jsonl" | python3 -c 'import json,sys; print(json.load(sys.stdin)["capacity"])')"
  flush
  gbench redis_pipeline_bench "pipeline.$rep" 'BM_PipelinedSet/'
  flush
  rbench set1000 -P 1000 -t set -r 1000 -n 2000000
done

python3 bench/table_report.py "$work" "$reps" "${service_points[*]}" "${alarm_counts[*]}" "$rate"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), redis-server $(redis-server --version | sed 's/.*v=\([^ ]*\).*/\1/'), load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
