#!/usr/bin/env python3
"""Prints the table of bench/table.sh from the results its repetitions left
in WORK (JSON lines of each bench). Run by table.sh:

    python3 bench/table_report.py WORK REPS "SERVICE_POINTS" "ALARM_COUNTS" RATE
"""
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
    """items_per_second of one benchmark per repetition; of a benchmark run
    with repetitions, its median."""
    out = []
    for rep in range(1, reps + 1):
        with open(f"{work}/{name}.{rep}.json") as f:
            all_runs = json.load(f)["benchmarks"]
        runs = [b for b in all_runs if b["name"] == bench]
        if not runs:
            runs = [b for b in all_runs if b["name"] == bench + "_median"]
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
    rows.append((f"booked {n} under traffic, values in Redis (s)",
                 [r["booking_s"] for r in runs], [1.0] * reps, "s"))
    rows.append((f"peak RSS, {n} booked points (MB; target)", [r["rss_mb"] for r in runs],
                 [200.0] * reps, "MB"))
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
with open(f"{work}/binrss.jsonl") as f:
    binrss = [json.loads(line) for line in f]
rows.append(("peak RSS, qorvane, 100 000 alarms (MB; target)", [r["rss_mb"] for r in binrss],
             [150.0] * reps, "MB"))
notes.append("qorvane with 100 000 alarms: idle " + " / ".join(f"{r['idle_mb']:.0f}" for r in binrss)
             + " MB, held after the rewrites " + " / ".join(f"{r['held_mb']:.0f}" for r in binrss)
             + " MB")
rows.append(("peak RSS, mirror alone, 100 000 alarms (MB)",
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
rows.append(("sparkplug MQTT to database (changes/s; target)",
             counter("spb", "BM_SparkplugMetricChanges/1000/", "changes_per_s"),
             [200000.0] * reps, "/s"))
notes.append("sparkplug: NDATA of 1000 metrics each from one raw edge node; the broker's own CPU "
             + " / ".join(f"{x:.2f}" for x in
                          counter("spb", "BM_SparkplugMetricChanges/1000/", "broker_cpu"))
             + " of a core, rebirths requested " + " / ".join(
                 f"{x:.0f}" for x in counter("spb", "BM_SparkplugMetricChanges/1000/", "rebirths")))
with open(f"{work}/overload.jsonl") as f:
    over = [json.loads(line) for line in f]
# Capacity: the values the service wrote at the offered rate of the service
# rows, in the same repetition (overload_bench ran at 1x, 3x, 10x of it).
for factor, goal in (("3", 0.9), ("10", 0.6)):
    rows.append((f"service 10k points at {factor}x capacity (values/s)",
                 [o["runs"][factor]["written"] for o in over],
                 [o["capacity"] for o in over], "/s"))
for factor, target in (("1", 50.0), ("3", 50.0), ("10", 100.0)):
    if "latency_p99_ms" in over[0]["runs"][factor]:
        rows.append((f"freshness p99 at {factor}x capacity (ms; target)",
                     [o["runs"][factor]["latency_p99_ms"] for o in over], [target] * reps, "ms"))
if over[0]["runs"]["10"].get("relay_ns") is not None:
    rows.append(("relay CPU per offered change at 10x (ns; target)",
                 [o["runs"]["10"]["relay_ns"] for o in over], [40.0] * reps, "ns"))
notes.append("capacity (10 000 points): " + " / ".join(si(o["capacity"]) for o in over)
             + " values/s"
             + (" (searched: " + ", ".join(f"{si(r)} -> {si(w)}" for r, _, w in over[0]["search"])
                + " written/s)" if over[0]["search"] else ""))
for factor in ("1", "3", "10"):
    runs = [o["runs"][factor] for o in over]
    notes.append(f"service 10k at {factor}x capacity: offered "
                 + " / ".join(si(r["offered"]) for r in runs) + " changes/s, written "
                 + " / ".join(si(r["written"]) for r in runs) + "/s, peak RSS "
                 + " / ".join(f"{r['rss_mb']:.0f}" for r in runs) + " MB, service CPU "
                 + " / ".join(f"{r['cpu']:.2f}" for r in runs) + " cores, bus drops "
                 + " / ".join(str(r["dropped"]) for r in runs)
                 + (", freshness p50 " + " / ".join(f"{r['latency_p50_ms']:.1f}" for r in runs)
                    + " ms" if "latency_p50_ms" in runs[0] else "")
                 + (", relay " + " / ".join(f"{r['relay_ns']:.0f}" for r in runs)
                    + " ns per offered change" if runs[0].get("relay_ns") is not None else ""))
rows.append(("SET x1000 pipelined (cmds/s)", gb("pipeline", "BM_PipelinedSet/1000/real_time"),
             rates("set1000"), "/s"))

print()
print(f"{'figure':46} {'ours':>8} {'limit':>8}  {'ratio min / median / max':>24}")
for label, ours, limit, unit in rows:
    ratios = [o / l for o, l in zip(ours, limit)]
    fmt = (lambda v: f"{v:.2f}") if unit in ("s", "ms", "%") else si
    if unit == "ns":
        fmt = lambda v: f"{v:.0f}"  # noqa: E731
    if unit == "MB":
        fmt = lambda v: f"{v:.0f}"  # noqa: E731
    # A time or a size is better when smaller: its ratio is limit / ours.
    if unit in ("s", "ms", "MB", "%", "ns"):
        ratios = [l / o for o, l in zip(ours, limit)]
    print(f"{label:46} {fmt(statistics.median(ours)):>8} {fmt(statistics.median(limit)):>8}  "
          f"{min(ratios):6.2f} / {statistics.median(ratios):4.2f} / {max(ratios):4.2f}")
print()
for line in notes:
    print(line)
print(f"{reps} repetition(s); ours and limit are medians; ratio per repetition "
      f"(for times and sizes: limit / ours, so above 1 is within the target)")
