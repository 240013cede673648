#!/usr/bin/env python3
"""The whole service on a generated plant: the real qorvane binary, its
simulator offering point changes at a given rate, the data-change flusher,
the bus and the relay writing to a redis-server that is already running.

    bench/service_bench.py --build build-bench --port 6400 --points 10000 \
        --rate 1000000 --seconds 5 --work /tmp/dir

Steps: writes a point database of --points points (bench/gen_points.py,
kept in --work for the next run), a configuration with the simulator on
(point changes only, seeded), starts `qorvane -a bench`, publishes one
request for every point and times the booking (from the PUBLISH until the
last point's value is in Redis), then measures for --seconds:

  offered   simulator point changes per second (control socket "status")
  written   values written per second: PUBLISH calls counted by the server
            (INFO commandstats; the service is the only client publishing)
  cpu       cores the service used (user + system time / wall time)
  rss_mb    peak resident memory of the service (VmHWM)
  dropped   bus messages dropped

and prints one JSON object with these and the record size (STRLEN of a
value the relay wrote). The server is not flushed: give it an empty one.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cli(port, *args, stdin=None):
    out = subprocess.run(["redis-cli", "-p", str(port)] + list(args), input=stdin,
                         capture_output=True, check=True)
    return out.stdout.decode()


def command_calls(port, command):
    for line in cli(port, "INFO", "commandstats").splitlines():
        if line.startswith(f"cmdstat_{command}:"):
            fields = dict(kv.split("=") for kv in line.split(":", 1)[1].split(","))
            return int(fields["calls"])
    return 0


def control(path, request):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def write_config(work, args, db):
    conf = os.path.join(work, f"config-{args.points}")
    os.makedirs(conf, exist_ok=True)
    with open(os.path.join(conf, "qorvane.xml"), "w") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<config><redis_config><ip>127.0.0.1</ip><port>{args.port}</port>
<con_timeout>1000</con_timeout><need_passwd>false</need_passwd><passwd></passwd>
</redis_config></config>
""")
    sock = os.path.join(work, "ctl.sock")
    with open(os.path.join(conf, "platform.xml"), "w") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<config>
  <node><role>master</role><domain_id>1</domain_id><app_id>1</app_id><name>bench</name></node>
  <database><driver>QSQLITE</driver><path>{db}</path></database>
  <bus><queue_limit>10000</queue_limit></bus>
  <datachange><flush_ms>10</flush_ms></datachange>
  <control><socket>{sock}</socket></control>
  <simulator><enabled>true</enabled><points_per_second>{args.rate}</points_per_second>
    <alarms_per_minute>0</alarms_per_minute><events_per_minute>0</events_per_minute>
    <seed>1</seed></simulator>
</config>
""")
    with open(os.path.join(ROOT, "config", "log4cplus.properties")) as src, \
            open(os.path.join(conf, "log4cplus.properties"), "w") as dst:
        dst.write(src.read())
    return conf, sock


def wait_for(what, test, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if test():
                return
        except (OSError, ValueError, subprocess.CalledProcessError):
            pass
        time.sleep(0.01)
    sys.exit(f"service_bench: {what} within {timeout} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--points", type=int, required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    db = os.path.join(args.work, f"points{args.points}.db")
    addresses = os.path.join(args.work, f"points{args.points}.txt")
    if not os.path.exists(db) or not os.path.exists(addresses):
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "gen_points.py"),
                        str(args.points), db, addresses], check=True)
    with open(addresses) as f:
        points = f.read().split()
    conf, sock = write_config(args.work, args, db)
    logdir = os.path.join(args.work, "log")
    os.makedirs(logdir, exist_ok=True)
    env = dict(os.environ, QORVANE_CONFIG_DIR=conf, QORVANE_LOG_DIR=logdir)
    binary = os.path.join(ROOT, args.build, "app", "qorvane")
    proc = subprocess.Popen([binary, "-a", "bench"], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(args.work, "service.err"), "w"))
    try:
        wait_for("the control socket does not answer",
                 lambda: control(sock, {"cmd": "status"}).get("ok"), 30)
        # The relay is connected once it kept its (empty) start state.
        time.sleep(1.0)
        request = json.dumps(points, separators=(",", ":")).encode()
        start = time.monotonic()
        cli(args.port, "-x", "PUBLISH", "notice:collection:topic", stdin=request)
        last = points[-1]
        wait_for("not every booked point reached Redis",
                 lambda: cli(args.port, "EXISTS", last).strip() == "1", 120)
        booking = time.monotonic() - start
        time.sleep(1.0)  # past the initial images

        def sample():
            st = control(sock, {"cmd": "status"})
            return (time.monotonic(), command_calls(args.port, "publish"),
                    st.get("simulator_point_changes", 0), st.get("bus_dropped", 0),
                    cpu_seconds(proc.pid))

        t0, p0, c0, d0, u0 = sample()
        time.sleep(args.seconds)
        t1, p1, c1, d1, u1 = sample()
        wall = t1 - t0
        result = {
            "points": args.points,
            "rate": args.rate,
            "offered": (c1 - c0) / wall,
            "written": (p1 - p0) / wall,
            "cpu": (u1 - u0) / wall,
            "rss_mb": peak_rss_mb(proc.pid),
            "dropped": d1 - d0,
            "booking_s": booking,
            "record_bytes": int(cli(args.port, "STRLEN", points[0]).strip()),
            "key_bytes": len(points[0]),
        }
        if proc.poll() is not None:
            sys.exit("service_bench: the service exited during the run")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
