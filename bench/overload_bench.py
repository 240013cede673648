#!/usr/bin/env python3
"""The whole service under overload: the real qorvane binary on a generated
plant (bench/service_bench.py does each run), first at its capacity, then
with its simulator offering 3 and 10 times as many point changes.

    bench/overload_bench.py --build build-bench --port 6400 --points 10000 \
        --seconds 5 --work /tmp/dir [--capacity RATE]

Capacity: the highest simulator rate at which the service writes about all
offered changes (values written >= 95 % of the changes offered, over a 3 s
window). Without --capacity it is searched: from 50 000/s the rate doubles
until a run falls short (or, when 50 000/s already falls short, halves until
one keeps up), then two bisection steps (geometric) between the last rate
that kept up and the first that did not; the capacity is the highest rate
that kept up. With --capacity the given rate is taken as is. Written and
offered are sampled a few milliseconds apart, so a short window reads a few
per cent either way: the search is coarse by design, and the 3x / 10x rows
compare against the written rate measured at the capacity, not the rate.

Then one run of --seconds each at the capacity, 3x and 10x that rate (the
simulator's maximum is 10 M changes/s), each followed, with --latency N, by
N freshness samples (service_bench's latency: a marker point the simulator
leaves alone is set through the control socket, and the time until its
value is in Redis is taken). Prints one JSON object:

  capacity   the rate taken as capacity
  search     [[rate, offered/s, written/s], ...] of the search runs
  runs       {"1": result, "3": result, "10": result}: service_bench's
             result objects (offered, written, cpu, rss_mb, dropped, ...)

The server is flushed before every run.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_bench  # noqa: E402

KEEPS_UP = 0.95          # written / offered at or above which a rate is kept up with
SEARCH_SECONDS = 3.0     # measuring window of a search step
SIMULATOR_MAX = 10_000_000


def measure(args, rate, seconds, latency=0):
    service_bench.cli(args.port, "FLUSHALL")
    run_args = argparse.Namespace(build=args.build, port=args.port, points=args.points,
                                  rate=min(rate, SIMULATOR_MAX), seconds=seconds,
                                  work=args.work, latency=latency,
                                  tick_ms=service_bench.DEFAULT_TICK_MS)
    return service_bench.run(run_args)


def search(args):
    tried = []

    def keeps_up(rate):
        r = measure(args, rate, SEARCH_SECONDS)
        tried.append([rate, round(r["offered"]), round(r["written"])])
        print(f"overload: {rate}/s offered {r['offered']:.0f} written {r['written']:.0f}",
              file=sys.stderr)
        return r["written"] >= KEEPS_UP * r["offered"]

    rate = 50_000
    if keeps_up(rate):
        good = rate
        bad = None
        while bad is None and good * 2 <= SIMULATOR_MAX:
            if keeps_up(good * 2):
                good *= 2
            else:
                bad = good * 2
    else:
        bad = rate
        good = None
        while good is None and bad > 1000:
            if keeps_up(bad // 2):
                good = bad // 2
            else:
                bad //= 2
        if good is None:
            sys.exit("overload_bench: the service keeps up with no rate tried")
    if bad is not None:
        for _ in range(2):
            mid = int((good * bad) ** 0.5)
            if keeps_up(mid):
                good = mid
            else:
                bad = mid
    return good, tried


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--points", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--work", required=True)
    ap.add_argument("--capacity", type=int, default=0,
                    help="take this rate as the capacity instead of searching it")
    ap.add_argument("--latency", type=int, default=0,
                    help="freshness samples of the marker point in each run (0: none)")
    args = ap.parse_args()
    if args.capacity > 0:
        capacity, tried = args.capacity, []
    else:
        capacity, tried = search(args)
    runs = {}
    for factor in (1, 3, 10):
        runs[str(factor)] = measure(args, capacity * factor, args.seconds, args.latency)
        r = runs[str(factor)]
        print(f"overload: {factor}x = {capacity * factor}/s offered {r['offered']:.0f} "
              f"written {r['written']:.0f} peak RSS {r['rss_mb']:.0f} MB", file=sys.stderr)
    print(json.dumps({"points": args.points, "capacity": capacity, "search": tried,
                      "runs": runs}))


if __name__ == "__main__":
    main()
