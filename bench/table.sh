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
# Rows (each repetition runs ours, then the limit, back to back):
#  service N points   the real qorvane binary on a generated plant of N points
#                     (bench/gen_points.py), its simulator offering RATE point
#                     changes/s, every point booked (bench/service_bench.py);
#                     ours = values written/s (PUBLISH calls the server
#                     counted). Limit per value: redis-benchmark -c 1 -P 1000
#                     SET -d <record size> and PUBLISH notice:web:topic <key>,
#                     combined as 1 / (1/set + 1/publish).
#  booked N           seconds the service took to parse a request for all N
#                     points, look up their descriptions and book and
#                     subscribe them (its own INFO line), against the 1 s
#                     target; "booked N, values in Redis" runs from the
#                     request's PUBLISH until the last point's value is in
#                     Redis (values written meanwhile included).
#  latency p99        10 000 points, the simulator offering 20 000 changes/s:
#                     milliseconds from a point.set on the control socket to
#                     the notice of that point, 300 samples, against 25 ms.
#  alarm rewrite N    a full rewrite of N alarms replacing N (id read and
#                     deletes included: alarm_rewrite_bench
#                     BM_AlarmFullRewrite/N) against a minimal pipelined
#                     hiredis client sending the very commands that rewrite
#                     sent, recorded with MONITOR (BM_AlarmRewriteClient/N).
#  event rewrite 1000 a full rewrite of the newest 1000 events replacing the
#                     1000 in Redis (id read and deletes included:
#                     event_rewrite_bench BM_EventFullRewrite/1000) against a
#                     minimal pipelined hiredis client sending the very
#                     commands that rewrite sent, recorded with MONITOR
#                     (BM_EventRewriteClient/1000).
#  peak RSS 100 000 alarms
#                     VmHWM of a process that only holds a full list of
#                     100 000 alarms in the alarm mirror and rewrites it
#                     fully, twice, replacing the 100 000 in Redis
#                     (alarm_memory_bench BM_AlarmRewritePeakRss/100000, one
#                     process per repetition), against the 150 MB budget.
#  service 10 000 points at 3x / 10x capacity
#                     the real binary on 10 000 points (bench/overload_bench.py):
#                     the capacity is the highest simulator rate at which the
#                     service writes about all offered changes (>= 95 %),
#                     searched in the first repetition (from 50 000/s doubling
#                     while it keeps up, or halving until it does, then two
#                     bisection steps, 3 s per step) unless
#                     QORVANE_TABLE_CAPACITY fixes it; every repetition then
#                     runs at the capacity, 3x and 10x. ours = values
#                     written/s at 3x (10x), limit = values written/s at the
#                     capacity in the same repetition; peak RSS of each run
#                     is in the notes.
#  audit              the Redis CPU time (INFO cpu) of one round of the three
#                     writers' audits over 10 000 alarms, 1000 events and
#                     10 000 booked keys, as a share of one core at the
#                     default 10 s period, against the 2 % budget
#                     (audit_bench BM_AuditRedisCpu).
#  repair             the worst time from deleting an alarm record, an event
#                     index and an alarm index member at a random moment to
#                     Redis equal again, with the real supervisor and the
#                     default period, against the 15 s bound
#                     (audit_bench BM_RepairAfterDelete, 4 deletions).
#  SET x1000          CRedisConMng pipelining 1000 SETs (redis_pipeline_bench)
#                     against redis-benchmark -P 1000 -t set -r 1000.
#
# The machine has few cores shared by the service, the server and the
# benchmark client: a ratio is only meaningful within one repetition.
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
capacity="${QORVANE_TABLE_CAPACITY:-}"   # point changes/s taken as the service's capacity; empty: searched
[ -z "$capacity" ] || [[ "$capacity" =~ ^[1-9][0-9]*$ ]] ||
  { echo "QORVANE_TABLE_CAPACITY must be a positive integer" >&2; exit 2; }

bash scripts/setup.sh >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" -j"$(nproc)" --target qorvane redis_pipeline_bench alarm_rewrite_bench \
  event_rewrite_bench alarm_memory_bench audit_bench >&2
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

# gbench <exe> <name> <filter>: one run, Google Benchmark JSON in $work/<name>.json.
gbench() {
  echo "table: $1 $3" >&2
  timeout 1800 "$build/bench/$1" --benchmark_filter="$3" --benchmark_out="$work/$2.json" \
    --benchmark_out_format=json >"$work/$2.log" 2>&1 ||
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
  for a in "${alarm_counts[@]}"; do
    gbench alarm_rewrite_bench "alarm$a.$rep" "BM_Alarm(FullRewrite|RewriteClient)/$a/"
  done
  flush
  gbench event_rewrite_bench "event1000.$rep" 'BM_Event(FullRewrite|RewriteClient)/1000/'
  flush
  gbench alarm_memory_bench "almrss.$rep" 'BM_AlarmRewritePeakRss/100000/'
  flush
  gbench audit_bench "audit.$rep" 'BM_(AuditRedisCpu|RepairAfterDelete)'
  python3 bench/overload_bench.py --build "$build" --port "$port" --points 10000 \
    --seconds "$seconds" --work "$work" ${capacity:+--capacity "$capacity"} >>"$work/overload.jsonl"
  # The capacity found in the first repetition holds for the others.
  capacity="$(tail -n 1 "$work/overload.jsonl" | python3 -c 'import json,sys; print(json.load(sys.stdin)["capacity"])')"
  flush
  gbench redis_pipeline_bench "pipeline.$rep" 'BM_PipelinedSet/'
  flush
  rbench set1000 -P 1000 -t set -r 1000 -n 2000000
done

python3 - "$work" "$reps" "${service_points[*]}" "${alarm_counts[*]}" "$rate" <<'EOF'
import json
import statistics
import sys

work, reps = sys.argv[1], int(sys.argv[2])
service_points = [int(x) for x in sys.argv[3].split()]
alarm_counts = [int(x) for x in sys.argv[4].split()]
rate = int(sys.argv[5])


def rates(name):
    with open(f"{work}/{name}.rates") as f:
        return [float(x) for x in f.read().split()]


def gb(name, bench):
    out = []
    for rep in range(1, reps + 1):
        with open(f"{work}/{name}.{rep}.json") as f:
            runs = [b for b in json.load(f)["benchmarks"] if b["name"] == bench]
        if len(runs) != 1 or runs[0].get("error_occurred"):
            sys.exit(f"table: {bench} has no valid run in {name}.{rep}.json")
        out.append(runs[0]["items_per_second"])
    return out


def counter(name, prefix, key):
    out = []
    for rep in range(1, reps + 1):
        with open(f"{work}/{name}.{rep}.json") as f:
            runs = [b for b in json.load(f)["benchmarks"] if b["name"].startswith(prefix)]
        if len(runs) != 1 or runs[0].get("error_occurred") or key not in runs[0]:
            sys.exit(f"table: {prefix} has no valid run in {name}.{rep}.json")
        out.append(runs[0][key])
    return out


def si(x):
    for unit, div in (("M", 1e6), ("k", 1e3)):
        if x >= div:
            return f"{x / div:.3g}{unit}"
    return f"{x:.3g}"


rows = []  # (label, ours per rep, limit per rep, unit, note)
notes = []
for n in service_points:
    with open(f"{work}/service{n}.jsonl") as f:
        runs = [json.loads(line) for line in f]
    limit = [1.0 / (1.0 / s + 1.0 / p) for s, p in zip(rates(f"set{n}"), rates(f"pub{n}"))]
    rows.append((f"service {n} points (values/s)", [r["written"] for r in runs], limit, "/s"))
    rows.append((f"booked {n} points (s; limit: target)", [r["booked_s"] for r in runs],
                 [1.0] * reps, "s"))
    rows.append((f"booked {n}, values in Redis (s)", [r["booking_s"] for r in runs],
                 [1.0] * reps, "s"))
    notes.append(f"service {n} points: offered {si(statistics.median(r['offered'] for r in runs))}"
                 f" changes/s (asked {si(rate)}), service CPU "
                 f"{statistics.median(r['cpu'] for r in runs):.2f} cores, peak RSS "
                 f"{max(r['rss_mb'] for r in runs):.0f} MB, bus drops "
                 f"{max(r['dropped'] for r in runs)}, record {runs[0]['record_bytes']} bytes")
with open(f"{work}/latency.jsonl") as f:
    lat = [json.loads(line) for line in f]
rows.append(("latency p99, 10k points at 20k/s (ms)", [r["latency_p99_ms"] for r in lat],
             [25.0] * reps, "ms"))
notes.append("latency: p50 " + " / ".join(f"{r['latency_p50_ms']:.1f}" for r in lat) +
             " ms, max " + " / ".join(f"{r['latency_max_ms']:.0f}" for r in lat) +
             " ms, samples overtaken by a simulator change " +
             " / ".join(str(r["latency_overtaken"]) for r in lat))
for a in alarm_counts:
    rows.append((f"alarm rewrite {a} (alarms/s)",
                 gb(f"alarm{a}", f"BM_AlarmFullRewrite/{a}/real_time"),
                 gb(f"alarm{a}", f"BM_AlarmRewriteClient/{a}/real_time"), "/s"))
rows.append(("event rewrite 1000 (events/s)",
             gb("event1000", "BM_EventFullRewrite/1000/real_time"),
             gb("event1000", "BM_EventRewriteClient/1000/real_time"), "/s"))
rows.append(("peak RSS, 100 000 alarms (MB; target)",
             counter("almrss", "BM_AlarmRewritePeakRss/100000/", "peak_rss_mb"),
             [150.0] * reps, "MB"))
notes.append("peak RSS 100 000 alarms: base " + " / ".join(
    f"{x:.0f}" for x in counter("almrss", "BM_AlarmRewritePeakRss/100000/", "base_rss_mb")) +
    " MB, delivered list " + " / ".join(
    f"{x:.0f}" for x in counter("almrss", "BM_AlarmRewritePeakRss/100000/", "list_mb")) +
    " MB, held after the rewrites " + " / ".join(
    f"{x:.0f}" for x in counter("almrss", "BM_AlarmRewritePeakRss/100000/", "held_rss_mb")) + " MB")
rows.append(("audit, Redis CPU at a 10 s period (%; target)",
             counter("audit", "BM_AuditRedisCpu", "share_pct"), [2.0] * reps, "%"))
rows.append(("repair after a deleted key, worst (s; target)",
             counter("audit", "BM_RepairAfterDelete", "max_repair_s"), [15.0] * reps, "s"))
notes.append("audit of 10 000 alarms, 1000 events, 10 000 booked keys: Redis CPU " + " / ".join(
    f"{x:.1f}" for x in counter("audit", "BM_AuditRedisCpu", "redis_cpu_ms")) +
    " ms a round; repair after a deleted record, index or member: mean " + " / ".join(
    f"{x:.1f}" for x in counter("audit", "BM_RepairAfterDelete", "repair_s")) + " s")
with open(f"{work}/overload.jsonl") as f:
    over = [json.loads(line) for line in f]
for factor in ("3", "10"):
    rows.append((f"service 10k points at {factor}x capacity (values/s)",
                 [o["runs"][factor]["written"] for o in over],
                 [o["runs"]["1"]["written"] for o in over], "/s"))
notes.append(f"capacity (10 000 points): {si(over[0]['capacity'])} changes/s"
             + (" (searched: " + ", ".join(f"{si(r)} -> {si(w)}" for r, _, w in over[0]["search"])
                + " written/s)" if over[0]["search"] else " (given)"))
for factor in ("1", "3", "10"):
    runs = [o["runs"][factor] for o in over]
    notes.append(f"service 10k at {factor}x capacity: offered "
                 + " / ".join(si(r["offered"]) for r in runs) + " changes/s, written "
                 + " / ".join(si(r["written"]) for r in runs) + "/s, peak RSS "
                 + " / ".join(f"{r['rss_mb']:.0f}" for r in runs) + " MB, service CPU "
                 + " / ".join(f"{r['cpu']:.2f}" for r in runs) + " cores, bus drops "
                 + " / ".join(str(r["dropped"]) for r in runs))
rows.append(("SET x1000 pipelined (cmds/s)", gb("pipeline", "BM_PipelinedSet/1000/real_time"),
             rates("set1000"), "/s"))

print()
print(f"{'figure':46} {'ours':>8} {'limit':>8}  {'ratio min / median / max':>24}")
for label, ours, limit, unit in rows:
    ratios = [o / l for o, l in zip(ours, limit)]
    fmt = (lambda v: f"{v:.2f}") if unit in ("s", "ms", "%") else si
    if unit == "MB":
        fmt = lambda v: f"{v:.0f}"  # noqa: E731
    # A time or a size is better when smaller: its ratio is limit / ours.
    if unit in ("s", "ms", "MB", "%"):
        ratios = [l / o for o, l in zip(ours, limit)]
    print(f"{label:46} {fmt(statistics.median(ours)):>8} {fmt(statistics.median(limit)):>8}  "
          f"{min(ratios):6.2f} / {statistics.median(ratios):4.2f} / {max(ratios):4.2f}")
print()
for line in notes:
    print(line)
print(f"{reps} repetition(s); ours and limit are medians; ratio per repetition "
      f"(for times and sizes: limit / ours, so above 1 is within the target)")
EOF
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), redis-server $(redis-server --version | sed 's/.*v=\([^ ]*\).*/\1/'), load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
