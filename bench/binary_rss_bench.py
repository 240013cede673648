#!/usr/bin/env python3
"""Peak resident memory of the real qorvane binary holding a large live
alarm list, full rewrites included:

    bench/binary_rss_bench.py --build build-bench --port 6400 --alarms 100000 --work /tmp/dir

Starts `qorvane -a rss` (bench/service_bench.py's configuration with the
simulator idle, on a plant of 100 points) against the running server, adds
--alarms alarms through the control socket ("alarm.add", 2000 a request)
and waits until every one is in Redis; then asks the platform to deliver
the whole list again ("alarm.full": the mirror's full rewrite), and then
empties Redis (FLUSHALL), after which the service finds its records gone
and rewrites them all. Prints one JSON object:

  idle_mb   resident memory before the first alarm (VmRSS)
  held_mb   resident memory at the end, the list held (VmRSS)
  rss_mb    peak resident memory over the run (VmHWM)
  alarms    alarms in Redis at the end (ZCARD alm:in:time)

The server is flushed during the run: give it a scratch one.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_bench  # noqa: E402

BATCH = 2000  # a control request line is at most 1 MiB
CONTENT = "12号站 3#温度 (℃) 越上限 当前值 41.250"


def resident_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def alarm(i):
    return {"uuid_base64": f"rss-{i:08d}", "key_id_tag": f"analog.S{i // 100:04d}.AI.P{i:06d}.value",
            "content": CONTENT, "alm_type": 1 + i % 4, "alm_status": 1 + i % 2,
            "priority": i % 5, "region_id": i % 16, "location_id": i % 64, "dev_type": i % 8,
            "domain_id": 1, "app_id": 1, "time_stamp": 1765000000000 + i}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--alarms", type=int, default=100000)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    cli = lambda *a: service_bench.cli(args.port, *a).strip()  # noqa: E731
    count = lambda: int(cli("ZCARD", "alm:in:time") or 0)  # noqa: E731

    points = 100
    os.makedirs(args.work, exist_ok=True)
    db = os.path.join(args.work, f"points{points}.db")
    addresses = os.path.join(args.work, f"points{points}.txt")
    if not os.path.exists(db):
        subprocess.run([sys.executable, os.path.join(service_bench.ROOT, "bench", "gen_points.py"),
                        str(points), db, addresses], check=True)
    conf_args = argparse.Namespace(port=args.port, points=points, rate=0,
                                   tick_ms=service_bench.DEFAULT_TICK_MS)
    conf, sock = service_bench.write_config(args.work, conf_args, db, "S0001.AI.1.P000000")
    proc, _ = service_bench.start_service(args.build, "rss", conf, args.work)
    try:
        # The alarm service takes requests once the platform is up.
        service_bench.wait_for("the alarm service does not answer", lambda: service_bench.control(
            sock, {"cmd": "alarm.add", "alarms": []}).get("ok"), 60)
        time.sleep(1.0)
        idle = resident_mb(proc.pid, "VmRSS")
        for first in range(0, args.alarms, BATCH):
            batch = [alarm(i) for i in range(first, min(args.alarms, first + BATCH))]
            reply = service_bench.control(sock, {"cmd": "alarm.add", "alarms": batch})
            if not reply.get("ok"):
                sys.exit(f"binary_rss_bench: alarm.add refused: {reply}")
        service_bench.wait_for("not every alarm reached Redis", lambda: count() == args.alarms, 300)
        service_bench.control(sock, {"cmd": "alarm.full"})
        time.sleep(3.0)
        service_bench.wait_for("the full rewrite did not end", lambda: count() == args.alarms, 300)
        cli("FLUSHALL")
        service_bench.wait_for("the alarms were not rewritten after a flush",
                               lambda: count() == args.alarms, 300)
        time.sleep(1.0)
        result = {"alarms": count(), "idle_mb": idle, "held_mb": resident_mb(proc.pid, "VmRSS"),
                  "rss_mb": resident_mb(proc.pid, "VmHWM")}
        if proc.poll() is not None:
            sys.exit("binary_rss_bench: the service exited during the run")
    finally:
        service_bench.stop_service(proc)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
