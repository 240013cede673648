#!/usr/bin/env python3
"""The whole service on a generated plant: the real qorvane binary, its
simulator offering point changes at a given rate, the data-change flusher,
the bus and the relay writing to a redis-server that is already running.

    bench/service_bench.py --build build-bench --port 6400 --points 10000 \
        --rate 1000000 --seconds 5 --work /tmp/dir

Steps: writes a point database of --points points (bench/gen_points.py,
kept in --work for the next run), a configuration with the simulator on
(point changes only, seeded), starts `qorvane -a bench`, publishes one
request for every point and times the booking two ways: booking_s from the
PUBLISH until every point's value is in Redis, booked_s the service's own
time to parse the request, look up the descriptions and book and subscribe
every point (its INFO line), and booking_listener_cpu_s the listener
thread's CPU time over booking_s. Then it measures for --seconds:

  offered   simulator point changes per second (control socket "status")
  written   values written per second: PUBLISH calls counted by the server
            (INFO commandstats; the service is the only client publishing)
  cpu       cores the service used (user + system time / wall time)
  relay_ns  the relay thread's CPU time per offered change, in ns
  rss_mb    peak resident memory of the service (VmHWM)
  dropped   bus messages dropped

and prints one JSON object with these and the record size (STRLEN of a
value the relay wrote). The server is not flushed: give it an empty one.
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Simulator tick: the changes of a tick come at once. The data-change flush
# period, so that changes arrive evenly rather than in 100 ms bursts.
DEFAULT_TICK_MS = 10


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


def thread_cpu_seconds(pid, prefix):
    """CPU seconds of the process's threads whose name starts with prefix."""
    total = 0.0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if not f.read().startswith(prefix):
                    continue
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


# The relay's timer thread (thread names are cut to 15 bytes).
RELAY_THREAD = "CRcvRDWrtRdsThr"
# The listener, which parses a request and books it.
LISTENER_THREAD = "AsyncRcvSubThre"


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def resp(*args):
    out = f"*{len(args)}\r\n"
    for a in args:
        out += f"${len(a.encode())}\r\n{a}\r\n"
    return out.encode()


class Redis:
    """One connection kept open: the bench's own polling must not cost a
    process start per look, which would take CPU from the service it times."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buf = b""

    def _line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise OSError("the server closed the connection")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def integers(self, commands):
        """Sends the commands at once; their integer replies."""
        self.sock.sendall(b"".join(resp(*c) for c in commands))
        out = []
        for _ in commands:
            line = self._line()
            if not line.startswith(b":"):
                raise ValueError(f"not an integer reply: {line[:80]!r}")
            out.append(int(line[1:]))
        return out

    def close(self):
        self.sock.close()


def all_present(redis, keys, chunk=10000):
    """Every key exists: DBSIZE first (one cheap look while values are still
    missing), then EXISTS over every key."""
    if redis.integers([("DBSIZE",)])[0] < len(keys):
        return False
    counts = redis.integers([("EXISTS",) + tuple(keys[i:i + chunk])
                             for i in range(0, len(keys), chunk)])
    return sum(counts) == len(keys)


def latency(port, sock, address, samples):
    """p50/p99/max milliseconds from a point.set on the control socket to
    the notice of that point on notice:web:topic, while the simulator keeps
    changing the other points (it leaves the marker alone). A notice counts once the point's value in Redis is the
    one set; a sample where a simulator change of the same point followed
    (the value read back is the simulator's) is left out and counted."""
    table = {"0": "accuml", "1": "analog", "2": "digital", "3": "mix"}[address.split(".")[2]]
    tag = tag_of(address)
    needle = f"${len(address)}\r\n{address}\r\n".encode()
    seen = []  # monotonic times of the notices of `address`
    lock = threading.Lock()
    sub = socket.create_connection(("127.0.0.1", port))
    sub.sendall(resp("SUBSCRIBE", "notice:web:topic"))
    stop = threading.Event()

    def reader():
        tail = b""
        while not stop.is_set():
            try:
                data = sub.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            now = time.monotonic()
            buf = tail + data
            n = buf.count(needle)
            if n:
                with lock:
                    seen.extend([now] * n)
            tail = buf[-(len(needle) - 1):]

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    getter = socket.create_connection(("127.0.0.1", port))

    def get_value():
        getter.sendall(resp("GET", address))
        data = b""
        while not data.endswith(b"}\r\n"):
            data += getter.recv(65536)
        return json.loads(data.split(b"\r\n", 1)[1].rstrip(b"\r\n"))["value"]

    # The reader stamps notices as they come: hand the interpreter over often.
    sys.setswitchinterval(0.0002)
    time.sleep(0.2)
    delays = []
    overtaken = 0
    for i in range(samples):
        value = 54321 + i
        with lock:
            start_index = len(seen)
        start = time.monotonic()
        control(sock, {"cmd": "point.set", "table": table, "tag": tag, "value": value})
        deadline = start + 5.0
        done = False
        checked = start_index
        while not done and time.monotonic() < deadline:
            with lock:
                fresh = seen[checked:]
                checked = len(seen)
            for when in fresh:
                got = float(get_value())
                if got == value:
                    delays.append((when - start) * 1000.0)
                    done = True
                    break
                if got < 54321:
                    # A simulator change of the point came after ours (and
                    # may have replaced it while waiting): no sample.
                    overtaken += 1
                    done = True
                    break
            if not done:
                time.sleep(0.0005)
        if not done:
            delays.append(5000.0)  # lost: counts as 5 s
        time.sleep(0.02)
    stop.set()
    sub.close()
    getter.close()
    delays.sort()
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
    return {"latency_p50_ms": pick(0.5), "latency_p99_ms": pick(0.99),
            "latency_max_ms": delays[-1], "latency_samples": len(delays),
            "latency_overtaken": overtaken}


def tag_of(address):
    """The platform tag A.B.C of a web address A.B.N.C."""
    parts = address.split(".")
    return ".".join(parts[:2] + parts[3:])


def write_config(work, args, db, marker):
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
    <tick_ms>{args.tick_ms}</tick_ms><alarms_per_minute>0</alarms_per_minute><events_per_minute>0</events_per_minute>
    <seed>1</seed><leave_prefix>{tag_of(marker)}</leave_prefix></simulator>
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


def parser():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--points", type=int, required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--tick-ms", type=int, default=DEFAULT_TICK_MS,
                    help="simulator tick: the changes of a tick come at once (default 10 ms, "
                         "the data-change flush period, so that changes arrive evenly)")
    ap.add_argument("--work", required=True)
    ap.add_argument("--latency", type=int, default=0,
                    help="after the window, time this many point.set changes to their notice")
    return ap


def start_service(build, app, conf, work):
    """Starts `qorvane -a APP` of the build with the configuration in conf,
    logging into a fresh directory under work (stderr to work/APP.err);
    returns the process and its log directory."""
    logdir = tempfile.mkdtemp(prefix="log-", dir=work)
    # A runtime directory of its own: the single-instance lock lives there,
    # so a service another run (or another user of the machine) started
    # under the same name does not stop this one from starting.
    rundir = os.path.join(work, "run")
    os.makedirs(rundir, mode=0o700, exist_ok=True)
    env = dict(os.environ, QORVANE_CONFIG_DIR=conf, QORVANE_LOG_DIR=logdir,
               QORVANE_RUN_DIR=rundir)
    binary = os.path.join(ROOT, build, "app", "qorvane")
    proc = subprocess.Popen([binary, "-a", app], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, f"{app}.err"), "w"))
    return proc, logdir


def stop_service(proc):
    """SIGTERM, and SIGKILL when the service has not ended within 30 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run(args):
    """One measurement (see the module's text); returns the result object."""
    os.makedirs(args.work, exist_ok=True)
    db = os.path.join(args.work, f"points{args.points}.db")
    addresses = os.path.join(args.work, f"points{args.points}.txt")
    if not os.path.exists(db) or not os.path.exists(addresses):
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "gen_points.py"),
                        str(args.points), db, addresses], check=True)
    with open(addresses) as f:
        points = f.read().split()
    # The first point is the marker: the simulator leaves it alone, and the
    # latency samples set it through the control socket.
    conf, sock = write_config(args.work, args, db, points[0])
    proc, logdir = start_service(args.build, "bench", conf, args.work)
    try:
        wait_for("the control socket does not answer",
                 lambda: control(sock, {"cmd": "status"}).get("ok"), 30)
        # The listener has subscribed the request channel (a request
        # published before would be lost), and the writers are connected.
        wait_for("the service does not listen for requests",
                 lambda: cli(args.port, "PUBSUB", "NUMSUB",
                             "notice:collection:topic").split()[1] != "0", 30)
        time.sleep(1.0)
        request = json.dumps(points, separators=(",", ":"))
        redis = Redis(args.port)
        listener0 = thread_cpu_seconds(proc.pid, LISTENER_THREAD)
        start = time.monotonic()
        redis.integers([("PUBLISH", "notice:collection:topic", request)])
        wait_for("not every booked point reached Redis", lambda: all_present(redis, points), 120)
        booking = time.monotonic() - start
        listener_cpu = thread_cpu_seconds(proc.pid, LISTENER_THREAD) - listener0
        redis.close()
        # The service's own figure: request handled and every point booked
        # and subscribed (its INFO line), without writing the values.
        booked_ms = None
        with open(os.path.join(logdir, "qorvane-bench.log"), errors="replace") as log:
            for line in log:
                m = re.search(r"订阅请求登记完成:(\d+)个点,耗时(\d+)ms", line)
                if m and int(m.group(1)) == len(points):
                    booked_ms = int(m.group(2))
        time.sleep(1.0)  # past the initial images

        def sample():
            st = control(sock, {"cmd": "status"})
            return (time.monotonic(), command_calls(args.port, "publish"),
                    st.get("simulator_point_changes", 0), st.get("bus_dropped", 0),
                    cpu_seconds(proc.pid), thread_cpu_seconds(proc.pid, RELAY_THREAD))

        t0, p0, c0, d0, u0, r0 = sample()
        time.sleep(args.seconds)
        t1, p1, c1, d1, u1, r1 = sample()
        wall = t1 - t0
        result = {
            "points": args.points,
            "rate": args.rate,
            "offered": (c1 - c0) / wall,
            "written": (p1 - p0) / wall,
            "cpu": (u1 - u0) / wall,
            "relay_ns": (r1 - r0) * 1e9 / (c1 - c0) if c1 > c0 else None,
            "rss_mb": peak_rss_mb(proc.pid),
            "dropped": d1 - d0,
            "booking_s": booking,
            "booked_s": booked_ms / 1000.0 if booked_ms is not None else None,
            "booking_listener_cpu_s": listener_cpu,
            "record_bytes": int(cli(args.port, "STRLEN", points[0]).strip()),
            "key_bytes": len(points[0]),
        }
        if args.latency:
            result.update(latency(args.port, sock, points[0], args.latency))
        if proc.poll() is not None:
            sys.exit("service_bench: the service exited during the run")
    finally:
        stop_service(proc)
    return result


def main():
    print(json.dumps(run(parser().parse_args())))


if __name__ == "__main__":
    main()
