#!/usr/bin/env bash
# Our Redis paths side by side with the server's own limit, in one run and
# against ONE private redis-server (free loopback port, --save ''
# --appendonly no, stopped on exit): each benchmark of ours runs with
# QORVANE_BENCH_REDIS_PORT pointing at it, then redis-benchmark (one client,
# -c 1) sends the same commands at the same pipeline depth to the same server.
#
#   bench/compare.sh            builds build-bench/ (Release) first
#   QORVANE_COMPARE_REPS=5 bench/compare.sh
#
# Each repetition runs, section by section, one run of our benchmark and then
# redis-benchmark; the table shows medians of the rates and the median (and
# range) of the per-repetition ratios ours / limit. What is set against what:
#
#  1. Pipelined SET, batches of 1000, 1000 keys "key:%012d", 3-byte value
#     (redis_pipeline_bench, argv and command-line form)
#     vs  redis-benchmark -P 1000 -t set -r 1000   (the same key names/value).
#  2. Relay: packages of 1000 values, each one MULTI, 1000 x (SET <key> <json>,
#     PUBLISH notice:web:topic <key>), EXEC, replies read per package
#     (relay_bench BM_RelayEndToEnd: bus -> relay -> Redis; BM_ServerLimit:
#     the same transactions prebuilt and sent by bare hiredis)
#     vs  redis-benchmark -P 2000 SET <17-byte key> <a JSON the relay wrote>
#     and -P 2000 PUBLISH notice:web:topic <17-byte key>, two runs (it sends
#     one command per run), combined per value: 1 / (1/rate_SET + 1/rate_PUB).
#     MULTI/EXEC are not in the redis-benchmark figure: the server's queuing
#     of the transaction is part of "our" cost here.
#  3. Alarm full rewrite of 100 000 alarms into an emptied server
#     (alarm_rewrite_bench BM_AlarmRewriteOntoEmpty/100000: 100 000 record
#     SETs in one transaction, then 7 indexes x 100 transactions of one
#     1000-member ZADD)
#     vs  the time redis-benchmark needs for the same server work at the same
#     depth: SET of a record the mirror wrote, -P 100000 -n 100000, into an
#     emptied server, then per index key -P 1 -n 100 ZADD of 1000
#     (score, member) pairs; alarms/s = 100 000 / (sum of those times).
#     Not in the redis-benchmark figure: MULTI/PUBLISH/EXEC around each
#     batch, the empty index read and delete. The rewrite that replaces a
#     list of 100 000 (BM_AlarmFullRewrite/100000, which also deletes the old
#     records and indexes) is printed without a counterpart.
#
# "Limit" is what one redis-benchmark client gets through at that depth: on
# a small machine its own CPU counts, so a ratio above 1 is possible (the
# bare-hiredis relay row shows where a lean client of ours stands). Both
# sides share the cores with the server: on a busy machine rates move from
# run to run, hence the pairing per repetition.
set -euo pipefail
cd "$(dirname "$0")/.."

reps="${QORVANE_COMPARE_REPS:-3}"
if ! [[ "$reps" =~ ^[1-9][0-9]*$ ]]; then
  echo "QORVANE_COMPARE_REPS must be a positive integer, not \"$reps\"" >&2
  exit 2
fi
build=build-bench
targets=(redis_pipeline_bench relay_bench alarm_rewrite_bench)
set_n=2000000       # section 1: SET commands per redis-benchmark run
relay_n=600000      # section 2: SET or PUBLISH commands per run
alarm_n=100000      # section 3: alarms
alarm_batch=1000    # members per index ZADD (the mirror's batch size)
alarm_indexes=(alm:in:priority alm:in:regionid alm:in:locationid alm:in:alarmtype
               alm:in:devtype alm:in:time alm:in:status)

# --- build -----------------------------------------------------------------
bash scripts/setup.sh >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >&2
for tool in redis-server redis-cli redis-benchmark python3 timeout; do
  command -v "$tool" >/dev/null || { echo "compare: $tool not found" >&2; exit 2; }
done

# --- the one private server ---------------------------------------------------
work="$(mktemp -d /tmp/qorvane-compare-XXXXXX)"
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
  kill -0 "$redis_pid" 2>/dev/null || { echo "compare: redis-server exited:" >&2; cat "$work/redis.log" >&2; exit 1; }
  sleep 0.1
done
[ "$(cli PING 2>/dev/null)" = "PONG" ] || { echo "compare: redis-server does not answer on $port" >&2; exit 1; }
flush() { [ "$(cli FLUSHALL)" = "OK" ] || { echo "compare: FLUSHALL failed" >&2; exit 1; }; }
export QORVANE_BENCH_REDIS_PORT="$port"
echo "compare: redis-server $(redis-server --version | sed 's/.*v=\([^ ]*\).*/\1/') on 127.0.0.1:$port, $reps repetition(s)" >&2

# --- helpers -----------------------------------------------------------------
# gbench <executable> <result name> <filter>: one run of the matching
# benchmarks; Google Benchmark's JSON in $work/<name>.json, the program's
# output in $work/<name>.log.
gbench() {
  local exe="$1" name="$2" filter="$3"
  echo "compare: $exe --benchmark_filter='$filter'" >&2
  if ! timeout 900 "$build/bench/$exe" --benchmark_filter="$filter" \
      --benchmark_out="$work/$name.json" --benchmark_out_format=json >"$work/$name.log" 2>&1; then
    echo "compare: $exe failed:" >&2
    tail -n 30 "$work/$name.log" >&2
    exit 1
  fi
}

# shorten <args...>: the arguments as shown in the report, long ones (JSON
# values) as their size and repeated ones (ZADD pairs) counted.
shorten() {
  local out="" prev="" count=0 a
  for a in "$@" ""; do
    if [ "$count" -gt 0 ] && [ "$a" = "$prev" ]; then
      count=$((count + 1))
      continue
    fi
    if [ "$count" -gt 1 ]; then
      out+=" ($prev x$count)"
    elif [ "$count" -eq 1 ]; then
      if [ "${#prev}" -gt 40 ]; then out+=" '<${#prev} bytes>'"; else out+=" $prev"; fi
    fi
    prev="$a"
    count=1
  done
  printf '%s' "${out# }"
}

# rbench <result name> <redis-benchmark arguments...>: one run, its rate
# (requests per second) appended to $work/<name>.rates.
rbench() {
  local name="$1"
  shift
  local out rate
  echo "compare: redis-benchmark $(shorten "$@")" >&2
  if ! out="$(timeout 300 redis-benchmark -p "$port" -c 1 -q "$@" 2>&1)"; then
    echo "compare: redis-benchmark failed:" >&2
    printf '%s\n' "$out" | tr '\r' '\n' | tail -n 5 | cut -c1-300 >&2
    exit 1
  fi
  rate="$(printf '%s\n' "$out" | tr '\r' '\n' | grep -o '[0-9.]* requests per second' | tail -n 1 | cut -d' ' -f1)"
  [ -n "$rate" ] || { echo "compare: no rate in redis-benchmark's output" >&2; exit 1; }
  echo "$rate" >>"$work/$name.rates"
  echo "  redis-benchmark -p $port -c 1 -q $(shorten "$@")  -> $rate/s" >>"$work/commands.txt"
}

# Each repetition runs ours and then redis-benchmark, section by section, so
# that both sides of a ratio see the same moment of a shared machine.
zadd_words=()
for _ in $(seq "$alarm_batch"); do zadd_words+=(__rand_int__ __rand_int__); done
relay_key="BENCH.AI.1.P00000"
relay_json=""
alarm_json=""
for rep in $(seq "$reps"); do
  echo "compare: repetition $rep of $reps" >&2

  # 1. pipelined SET
  gbench redis_pipeline_bench "pipeline.$rep" 'BM_PipelinedSet'
  flush
  rbench set1000 -P 1000 -t set -r 1000 -n "$set_n"

  # 2. relay; the value redis-benchmark writes is one the relay wrote.
  gbench relay_bench "relay.$rep" 'BM_RelayEndToEnd'
  if [ -z "$relay_json" ]; then
    relay_json="$(cli GET "$relay_key")"
    [ -n "$relay_json" ] || { echo "compare: the relay left no value at $relay_key" >&2; exit 1; }
  fi
  gbench relay_bench "relay_limit.$rep" 'BM_ServerLimit'
  flush
  # "BENCH" + 12 random digits: 17 bytes like the relay's keys, 1000 of them.
  rbench relay_set -P 2000 -r 1000 -n "$relay_n" SET 'BENCH__rand_int__' "$relay_json"
  rbench relay_pub -P 2000 -n "$relay_n" PUBLISH notice:web:topic "$relay_key"

  # 3. alarm full rewrite; the record redis-benchmark writes is one the
  # mirror wrote (the rewrite onto the emptied server runs last).
  gbench alarm_rewrite_bench "alarm.$rep" "BM_Alarm(FullRewrite|RewriteOntoEmpty)/$alarm_n/"
  if [ -z "$alarm_json" ]; then
    alarm_id="$(cli ZRANGE alm:in:time $((alarm_n / 2)) $((alarm_n / 2)))"
    alarm_json="$(cli GET "alm:in:$alarm_id")"
    [ -n "$alarm_json" ] || { echo "compare: the rewrite left no record alm:in:$alarm_id" >&2; exit 1; }
  fi
  flush
  # Keys and members drawn from 2^31-1 values: (almost) all new, as in the rewrite.
  rbench alarm_set -P "$alarm_n" -n "$alarm_n" -r 2147483647 SET 'alm:in:__rand_int__' "$alarm_json"
  for key in "${alarm_indexes[@]}"; do
    rbench "zadd_$key" -P 1 -n $((alarm_n / alarm_batch)) -r 2147483647 ZADD "$key" "${zadd_words[@]}"
  done
done

# --- table -------------------------------------------------------------------------
{
  echo "relay value: ${#relay_json} bytes, alarm record: ${#alarm_json} bytes"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
} >>"$work/commands.txt"

python3 - "$work" "$reps" "$alarm_n" "$alarm_batch" "${alarm_indexes[@]}" <<'EOF'
import json
import statistics
import sys

work, reps, alarm_n, batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
indexes = sys.argv[5:]


def fail(text):
    sys.exit("compare: " + text)


def ours(name, bench):
    """items_per_second and real time (ms) of `bench`, one per repetition."""
    out = []
    for rep in range(1, reps + 1):
        with open(f"{work}/{name}.{rep}.json") as f:
            runs = [b for b in json.load(f)["benchmarks"] if b["name"] == bench]
        if len(runs) != 1:
            fail(f"no single run of {bench} in {name}.{rep}.json")
        r = runs[0]
        if r.get("error_occurred"):
            fail(f"{bench} failed: {r.get('error_message', '?')}")
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[r["time_unit"]]
        out.append((r["items_per_second"], r["real_time"] * scale))
    return out


def rates(name):
    with open(f"{work}/{name}.rates") as f:
        values = [float(x) for x in f.read().split()]
    if len(values) != reps:
        fail(f"{name}: {len(values)} redis-benchmark rates for {reps} repetitions")
    return values


def si(x):
    for unit, div in (("M", 1e6), ("k", 1e3)):
        if x >= div:
            return f"{x / div:.3g}{unit}/s"
    return f"{x:.3g}/s"


# Per repetition: (our rate, limit rate); printed as medians, the ratio as
# the median (and range) of the per-repetition ratios.
rows = []
set_limit = rates("set1000")
for bench, label in (("BM_PipelinedSet/1000/real_time", "SET x1000 pipelined (argv)"),
                     ("BM_PipelinedSetLine/1000/real_time", "SET x1000 pipelined (text)")):
    rows.append((label, [r for r, _ in ours("pipeline", bench)], set_limit,
                 "SET -P 1000 -r 1000"))

# One SET and one PUBLISH per value: their times add up.
mix = [1.0 / (1.0 / s + 1.0 / p) for s, p in zip(rates("relay_set"), rates("relay_pub"))]
rows.append(("relay, bus to Redis (values)", [r for r, _ in ours("relay", "BM_RelayEndToEnd/real_time")],
             mix, "SET, PUBLISH -P 2000"))
rows.append(("relay txn, bare hiredis (values)",
             [r for r, _ in ours("relay_limit", "BM_ServerLimit/real_time")], mix,
             "SET, PUBLISH -P 2000"))

# Seconds redis-benchmark needs for the rewrite's records and index members.
zadds = {k: rates(f"zadd_{k}") for k in indexes}
alarm_limit_s = [alarm_n / s + sum((alarm_n / batch) / zadds[k][i] for k in indexes)
                 for i, s in enumerate(rates("alarm_set"))]
empty = ours("alarm", f"BM_AlarmRewriteOntoEmpty/{alarm_n}/real_time")
full = ours("alarm", f"BM_AlarmFullRewrite/{alarm_n}/real_time")
rows.append((f"alarm rewrite {alarm_n} (alarms)", [r for r, _ in empty],
             [alarm_n / t for t in alarm_limit_s],
             f"SET -P {alarm_n}, {len(indexes)}x{alarm_n // batch} ZADD -P 1"))

print()
print(f"{'path':34} {'ours':>9} {'limit':>9} {'ratio':>6} {'(range)':>13}  limit: redis-benchmark -c 1")
for label, o, lim, how in rows:
    ratios = [a / b for a, b in zip(o, lim)]
    spread = f"({min(ratios):.2f}-{max(ratios):.2f})" if reps > 1 else ""
    print(f"{label:34} {si(statistics.median(o)):>9} {si(statistics.median(lim)):>9} "
          f"{statistics.median(ratios):6.2f} {spread:>13}  {how}")
print()
print(f"alarm rewrite of {alarm_n} onto an emptied server: "
      f"{statistics.median(t for _, t in empty):.0f} ms; redis-benchmark, same records and "
      f"index members: {statistics.median(alarm_limit_s) * 1000:.0f} ms")
print(f"alarm rewrite of {alarm_n} replacing {alarm_n} in Redis: "
      f"{statistics.median(t for _, t in full):.0f} ms (no counterpart)")
print(f"medians of {reps} repetition(s); ratio = ours / limit, per repetition")
print()
print("redis-benchmark runs:")
with open(f"{work}/commands.txt") as f:
    sys.stdout.write(f.read())
EOF
