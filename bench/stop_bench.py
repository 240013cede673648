#!/usr/bin/env python3
"""How long a SIGTERM takes to end the real qorvane binary, in each Redis
situation an operator meets, with its own private redis-server on a free
loopback port:

    bench/stop_bench.py --build build --runs 5

Situations:

  healthy        Redis up and idle
  client-kill    Redis up, every client of the service killed once
                 (CLIENT KILL TYPE normal and pubsub), the stop 0.1 to 2.5 s
                 later (some writers have reconnected, idle ones not yet)
  unreachable    Redis stopped after the start (nothing listens on the port)
  paused         Redis paused by SIGSTOP, with an alarm and an event written
                 to it (the mirrors block on the write)
  refusing       Redis refusing every write (maxmemory 1, noeviction)

For each run it prints the stop time (SIGTERM to exit), the exit code and
whether the log holds the "hung connections cut" line or any ERROR line
written after the SIGTERM; then, per situation, the median and the
largest time. Exit code 1 when a stop exceeded --limit seconds (default 2),
a stop exited non-zero, or a healthy situation logged the hung line or an
ERROR.
"""
import argparse
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_bench import control  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HUNG = "进程停止: 切断仍未完成的redis连接"
SITUATIONS = ["healthy", "client-kill", "unreachable", "paused", "refusing"]
# Situations where Redis is healthy when the stop comes: no hung line and no
# ERROR is acceptable then.
HEALTHY = {"healthy", "client-kill"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cli(port, *args):
    return subprocess.run(["redis-cli", "-p", str(port)] + list(args), capture_output=True,
                          text=True, timeout=10).stdout


def wait_for(test, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if test():
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def all_connected(sock):
    redis = control(sock, {"cmd": "status"}).get("redis", {})
    return bool(redis) and all(v is True for v in redis.values())


def start_redis(work, port, extra):
    proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                             "--save", "", "--appendonly", "no", "--dir", work] + extra,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: cli(port, "PING").strip() == "PONG", 10):
        raise RuntimeError("redis-server did not start")
    return proc


def one_run(build, situation, work):
    port = free_port()
    extra = ["--maxmemory", "1", "--maxmemory-policy", "noeviction"] \
        if situation == "refusing" else []
    redis = start_redis(work, port, extra)
    sock = os.path.join(work, "ctl.sock")
    with open(os.path.join(work, "qorvane.xml"), "w") as f:
        f.write(f"<config><redis_config><ip>127.0.0.1</ip><port>{port}</port>"
                "<con_timeout>500</con_timeout><need_passwd>false</need_passwd>"
                "<passwd></passwd></redis_config></config>")
    with open(os.path.join(work, "platform.xml"), "w") as f:
        f.write(f"<config><node><role>master</role></node><database><path>{build}/config/"
                f"points.db</path></database><control><socket>{sock}</socket></control>"
                "</config>")
    env = dict(os.environ, QORVANE_CONFIG_DIR=work, QORVANE_LOG_DIR=work, QORVANE_RUN_DIR=work)
    app = f"stopbench{os.getpid()}"
    log_path = os.path.join(work, f"qorvane-{app}.log")
    svc = subprocess.Popen([os.path.join(build, "app", "qorvane"), "-a", app], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if situation == "refusing":
            # The writers connect (the test write is refused) and retry.
            ok = wait_for(lambda: os.path.exists(sock) and
                          control(sock, {"cmd": "status"}).get("running"), 20)
            time.sleep(3)
        else:
            ok = wait_for(lambda: all_connected(sock), 20)
        if not ok:
            raise RuntimeError(f"{situation}: the service did not get going")
        if situation == "client-kill":
            cli(port, "CLIENT", "KILL", "TYPE", "normal")
            cli(port, "CLIENT", "KILL", "TYPE", "pubsub")
            # Idle writers notice the loss only at their next write (the
            # heartbeat within its 2 s period, an idle relay not at all): the
            # stop comes anywhere in that window.
            time.sleep(random.uniform(0.1, 2.5))
        elif situation == "unreachable":
            redis.terminate()
            redis.wait()
            time.sleep(3)
        elif situation == "paused":
            redis.send_signal(signal.SIGSTOP)
            control(sock, {"cmd": "alarm.add", "alarms": [
                {"uuid_base64": "stop-1", "content": "hung", "priority": 1,
                 "logic_state": 0, "time_stamp": 1700000000000}]})
            control(sock, {"cmd": "event.add", "events": [
                {"content": "hung", "priority": 1, "time_stamp": 1700000000000}]})
            time.sleep(0.5)
        with open(log_path, "rb") as f:
            before = len(f.read())
        t0 = time.monotonic()
        svc.send_signal(signal.SIGTERM)
        try:
            code = svc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            svc.kill()
            code = svc.wait()
        seconds = time.monotonic() - t0
        with open(log_path, "rb") as f:
            tail = f.read()[before:].decode("utf-8", "replace")
        hung = HUNG in tail
        errors = sum(1 for line in tail.splitlines() if " ERROR " in line)
        return seconds, code, hung, errors
    finally:
        if svc.poll() is None:
            svc.kill()
            svc.wait()
        if redis.poll() is None:
            redis.send_signal(signal.SIGCONT)
            redis.kill()
            redis.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--limit", type=float, default=2.0)
    p.add_argument("situations", nargs="*", default=SITUATIONS)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    failed = False
    for situation in args.situations:
        if situation not in SITUATIONS:
            p.error(f"unknown situation {situation}; one of {', '.join(SITUATIONS)}")
        times = []
        for i in range(args.runs):
            with tempfile.TemporaryDirectory(prefix="qorvane-stop-") as work:
                seconds, code, hung, errors = one_run(build, situation, work)
            times.append(seconds)
            bad = seconds > args.limit or code != 0 or (situation in HEALTHY and (hung or errors))
            failed = failed or bad
            print(f"{situation:12} run {i + 1}: {seconds:5.2f} s exit {code} "
                  f"hung-line {'yes' if hung else 'no'} errors {errors}"
                  f"{'  <-- FAIL' if bad else ''}", flush=True)
        print(f"{situation:12} median {statistics.median(times):.2f} s, "
              f"max {max(times):.2f} s", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
