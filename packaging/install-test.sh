#!/usr/bin/env bash
# The package on this machine, as an operator uses it: `dpkg -i`, the
# configuration check as the service's user, a start of the binary as the
# unit runs it (user qorvane, umask 0027, no environment) and its stop, an
# edited point database and configuration, the same package installed again
# (the edits must be kept), and a purge (nothing of the package may remain).
#
# It changes the machine's package database, so it runs only as root and
# only when qorvane is not installed already (an installation it did not
# make is never touched). When it cannot run it says why and exits 0.
# usage: packaging/install-test.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "${1:?usage: install-test.sh PACKAGE.deb}")
skip() { echo "install test skipped: $*"; exit 0; }
fail=0
problem() { echo "install test: $*" >&2; fail=1; }

[ "$(id -u)" -eq 0 ] || skip "not root (dpkg -i needs root)"
for tool in runuser setpriv sqlite3; do
  command -v "$tool" >/dev/null || skip "$tool not available"
done
if dpkg-query -W -f='${Status}' qorvane 2>/dev/null | grep -q "installed\|unpacked\|half"; then
  skip "a qorvane package is already installed on this machine; it is left alone"
fi

work=$(mktemp -d /tmp/qorvane-install-XXXXXX)
installed=0
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  # Whatever happened, the machine is left without the package.
  if [ "$installed" -eq 1 ]; then dpkg --purge qorvane >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# dpkg, waiting up to a minute for a lock held by another package manager.
# 0 done, 1 failed, 3 still locked.
run_dpkg() {
  local attempt
  for attempt in $(seq 1 30); do
    if dpkg "$@" </dev/null >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -qi "lock" "$work/dpkg.log" || { cat "$work/dpkg.log" >&2; return 1; }
    sleep 2
  done
  return 3
}

# owner:group mode of a path, e.g. "qorvane:adm 2750".
stat_of() { stat -c '%U:%G %a' "$1" 2>/dev/null || echo "absent"; }

expect_stat() {
  local got
  got=$(stat_of "$1")
  [ "$got" = "$2" ] || problem "$1 is $got, want $2"
}

set +e
run_dpkg -i "$deb"
code=$?
set -e
[ "$code" -eq 3 ] && skip "dpkg stayed locked for a minute"
installed=1
[ "$code" -eq 0 ] || { problem "dpkg -i failed"; exit 1; }
echo "installed: $(dpkg-query -W -f='${Package} ${Version}' qorvane)"

# What the installation made.
getent passwd qorvane | grep -q ":/usr/sbin/nologin$" || problem "no system user qorvane with nologin"
expect_stat /var/log/qorvane "qorvane:adm 2750"
expect_stat /var/lib/qorvane "qorvane:qorvane 750"
expect_stat /run/qorvane "qorvane:qorvane 755"
expect_stat /etc/qorvane/qorvane.xml "root:qorvane 640"

as_service() { runuser -u qorvane -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
app=pkgtest

# The unit's ExecStartPre, right after the installation.
if ! as_service /usr/bin/qorvane --check-config -a "$app" >"$work/check.out" 2>&1; then
  cat "$work/check.out" >&2
  problem "qorvane --check-config as user qorvane failed after installation"
fi

# The operator's edits: Redis on a loopback port where nothing answers (the
# test never writes into a Redis of this machine), and a mark in the point
# database.
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 20000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { problem "no free loopback port found"; exit 1; }
sed -i "s|<port>[0-9]*</port>|<port>$port</port>|" /etc/qorvane/qorvane.xml
grep -q "<port>$port</port>" /etc/qorvane/qorvane.xml || problem "could not edit qorvane.xml"
sqlite3 /etc/qorvane/points.db "PRAGMA user_version = 4242;"
tables_before=$(sqlite3 /etc/qorvane/points.db "SELECT count(*) FROM analog;")

# The unit's ExecStart, for a moment: the service comes up (its control
# socket answers), then stops on SIGTERM with exit code 0.
# setpriv execs the binary itself (runuser would stay its parent), so the
# signal and the exit code are the service's own.
(cd / && umask 0027 && exec setpriv --reuid=qorvane --regid=qorvane --init-groups \
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/bin/qorvane -a "$app" >"$work/service.out" 2>&1) &
pid=$!
running=0
for _ in $(seq 1 50); do
  if as_service /usr/bin/qorvane-ctl -a "$app" status >"$work/status.out" 2>&1 ||
      grep -q '"running"' "$work/status.out"; then
    running=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
if [ "$running" -eq 1 ]; then
  echo "service answered: $(head -c 200 "$work/status.out")"
else
  problem "the service did not answer on its control socket"
  cat "$work/service.out" "$work/status.out" >&2 || true
fi
expect_stat "/run/qorvane/qorvane-$app.sock" "qorvane:qorvane 600"
kill -TERM "$pid" 2>/dev/null || true
stopped=0
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || { stopped=1; break; }
  sleep 0.1
done
if [ "$stopped" -eq 1 ]; then
  set +e
  wait "$pid"
  code=$?
  set -e
  [ "$code" -eq 0 ] || problem "the service exited with $code after SIGTERM"
else
  problem "the service did not stop within 10 s of SIGTERM"
fi
pid=""
log="/var/log/qorvane/qorvane-$app.log"
expect_stat "$log" "qorvane:adm 640"
grep -q "ERROR" "$log" && { echo "(ERROR lines of the start without Redis:)"; grep "ERROR" "$log" | head -n 3; }

# The same package again: the edits are kept, access rights too.
run_dpkg -i "$deb" || problem "second dpkg -i failed"
grep -q "<port>$port</port>" /etc/qorvane/qorvane.xml || problem "the edited qorvane.xml was replaced"
[ "$(sqlite3 /etc/qorvane/points.db 'PRAGMA user_version;')" = "4242" ] ||
  problem "the edited point database was replaced"
[ "$(sqlite3 /etc/qorvane/points.db 'SELECT count(*) FROM analog;')" = "$tables_before" ] ||
  problem "the point database's points changed"
expect_stat /etc/qorvane/qorvane.xml "root:qorvane 640"
[ -f "$log" ] || problem "the log was removed by the reinstallation"

# Purge: nothing of the package remains.
run_dpkg --purge qorvane || problem "dpkg --purge failed"
installed=0
for path in /etc/qorvane /var/log/qorvane /var/lib/qorvane /run/qorvane /usr/bin/qorvane \
    /usr/bin/qorvane-ctl /usr/lib/systemd/system/qorvane@.service /etc/logrotate.d/qorvane \
    /usr/lib/tmpfiles.d/qorvane.conf /usr/share/doc/qorvane; do
  [ ! -e "$path" ] || problem "$path remains after purge"
done
getent passwd qorvane >/dev/null && problem "user qorvane remains after purge"
getent group qorvane >/dev/null && problem "group qorvane remains after purge"
dpkg-query -W qorvane >/dev/null 2>&1 && problem "dpkg still knows the package after purge"

[ "$fail" -eq 0 ] && echo "install test: ok"
exit "$fail"
