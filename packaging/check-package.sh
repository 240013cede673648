#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it: the files it
# installs, its control data and maintainer scripts, the systemd unit
# (systemd-analyze verify and security, run against the unpacked package),
# the manual pages against the binaries' --help, lintian (no error or
# warning), and then the package on this machine: installed, started,
# reinstalled over edits and purged (packaging/install-test.sh; skipped with
# a message when not root or when dpkg stays locked).
# usage: packaging/check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check-package.sh BUILD_DIR}" && pwd)
work=$(mktemp -d /tmp/qorvane-pkg-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0
problem() { echo "package check: $*" >&2; fail=1; }

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  echo "package check: cpack failed" >&2
  exit 1
}
deb=$(ls "$work"/out/qorvane_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log" >&2; echo "package check: no .deb produced" >&2; exit 1; }
echo "package: $(basename "$deb")"

# Contents.
dpkg-deb -c "$deb" >"$work/contents"
for path in ./usr/bin/qorvane ./usr/bin/qorvane-ctl \
    ./etc/qorvane/qorvane.xml ./etc/qorvane/platform.xml ./etc/qorvane/log4cplus.properties \
    ./etc/qorvane/points.db ./usr/lib/systemd/system/qorvane@.service ./etc/logrotate.d/qorvane \
    ./usr/lib/tmpfiles.d/qorvane.conf ./usr/share/doc/qorvane/integrators.md \
    ./usr/share/doc/qorvane/copyright ./usr/share/doc/qorvane/changelog.gz \
    ./usr/share/man/man8/qorvane.8.gz ./usr/share/man/man1/qorvane-ctl.1.gz; do
  grep -q " ${path}\$" "$work/contents" || problem "missing ${path}"
done
grep -q -- "-rwxr-xr-x root/root .* ./usr/bin/qorvane\$" "$work/contents" ||
  problem "/usr/bin/qorvane is not an executable owned by root"
# Nothing of the build or the tests is shipped.
if grep -E "_test\$|_bench\$|/include/|\.a\$" "$work/contents"; then
  problem "build or test files in the package"
fi

# Control data.
dpkg-deb -I "$deb" >"$work/info"
dpkg-deb -e "$deb" "$work/control"
grep -q "^ Package: qorvane\$" "$work/info" || problem "package name"
grep -Eq "^ Depends: .*libhiredis" "$work/info" || problem "Depends lacks the shared libraries"
grep -Eq "^ Depends: .*libqt5sql5-sqlite" "$work/info" || problem "Depends lacks the Qt SQLite driver"
for f in postinst prerm postrm conffiles; do
  [ -f "$work/control/$f" ] || problem "control file $f missing"
done
for f in postinst prerm postrm; do
  sh -n "$work/control/$f" || problem "$f is not valid sh"
done
grep -q "useradd --system" "$work/control/postinst" || problem "postinst creates no system user"
# Everything the package puts in /etc is a conffile: an operator's edits
# (the point database included) survive upgrades.
grep "^-.* \./etc/" "$work/contents" | sed 's|.* \./etc/|/etc/|' | while read -r f; do
  grep -qxF "$f" "$work/control/conffiles" || { echo "package check: $f is not a conffile" >&2; exit 1; }
done || fail=1
for f in postinst prerm postrm; do
  if grep -n "^[^#]*systemctl" "$work/control/$f" | grep -v "daemon-reload"; then
    problem "$f calls systemctl other than for daemon-reload (use deb-systemd-invoke)"
  fi
done

# The unit, from the unpacked package.
root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/usr/lib/systemd/system/qorvane@.service"
for want in "User=qorvane" "ExecStart=/usr/bin/qorvane -a %i" "Restart=on-failure" \
    "RuntimeDirectory=qorvane" "ReadWritePaths=/var/log/qorvane" "StateDirectory=qorvane" \
    "ProtectSystem=strict" "ProtectHome=yes" "NoNewPrivileges=yes" "PrivateTmp=yes" \
    "CapabilityBoundingSet=" "SystemCallFilter=@system-service" \
    "ExecReload=/bin/kill -HUP \$MAINPID"; do
  grep -qxF "$want" "$unit" || problem "unit lacks: $want"
done
if command -v systemd-analyze >/dev/null; then
  # An instance of the template, with the unpacked binaries where the unit
  # expects them; verify reports unknown keys, bad values and missing
  # executables.
  mkdir -p "$work/units"
  sed "s|/usr/bin/qorvane|$root/usr/bin/qorvane|g" "$unit" >"$work/units/qorvane@.service"
  ln -s "qorvane@.service" "$work/units/qorvane@check.service"
  if ! SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
      "$work/units/qorvane@check.service" >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    problem "systemd-analyze verify failed"
  elif grep -v "^$" "$work/verify.log" | grep -v "Failed to connect to bus\|inaccessible\|Not a directory" >"$work/verify.rest"; then
    [ -s "$work/verify.rest" ] && { cat "$work/verify.rest" >&2; problem "systemd-analyze verify warnings"; }
  fi
  # The exposure score of the unit's sandbox (0 best, 10 worst).
  if systemd-analyze security --offline=true --no-pager "$work/units/qorvane@check.service" \
      >"$work/security.log" 2>&1; then
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security.log")
    if [ -z "$score" ]; then
      cat "$work/security.log" >&2
      problem "systemd-analyze security printed no score"
    elif awk -v s="$score" 'BEGIN { exit !(s > 3.0) }'; then
      grep "✗" "$work/security.log" >&2 || true
      problem "systemd-analyze security: exposure $score, more than 3.0"
    else
      echo "unit exposure (systemd-analyze security): $score"
    fi
  else
    echo "package check: systemd-analyze security --offline cannot run here, score not checked:" >&2
    tail -n 3 "$work/security.log" >&2
  fi
else
  echo "package check: systemd-analyze not installed, unit verification skipped" >&2
fi

# The manual pages describe every option the binaries' --help lists, and
# qorvane-ctl(1) every request of the control socket.
man_text() { zcat "$root/usr/share/man/$1" | sed 's/\\-/-/g'; }
for opt in $("$root/usr/bin/qorvane" --help | grep -o -- "--[a-z][a-z-]*" | sort -u); do
  man_text man8/qorvane.8.gz | grep -q -- "$opt" || problem "qorvane(8) does not describe $opt"
done
ctl_help=$("$root/usr/bin/qorvane-ctl" --help)
for opt in $(printf '%s\n' "$ctl_help" | grep -o -- "--[a-z][a-z-]*" | sort -u); do
  man_text man1/qorvane-ctl.1.gz | grep -q -- "$opt" || problem "qorvane-ctl(1) does not describe $opt"
done
for req in $(printf '%s\n' "$ctl_help" | sed -n '/^requests:/,/^$/p' | sed -n 's/^  \([a-z][a-z.]*\) .*/\1/p'); do
  man_text man1/qorvane-ctl.1.gz | grep -q "^\.B.* $req\b\|^\.B $req" ||
    problem "qorvane-ctl(1) does not describe the request $req"
done

# lintian: no error and no warning (information and notes are shown).
if command -v lintian >/dev/null; then
  lintian --allow-root -I --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || true
  echo "lintian: $(grep -c "^E:" "$work/lintian.log" || true) errors," \
    "$(grep -c "^W:" "$work/lintian.log" || true) warnings," \
    "$(grep -c "^[IPN]:" "$work/lintian.log" || true) info/notes"
  if grep -q "^[EW]:" "$work/lintian.log"; then
    grep "^[EW]:" "$work/lintian.log" >&2
    problem "lintian reports errors or warnings"
  fi
  grep "^[IP]:" "$work/lintian.log" || true
else
  problem "lintian is not installed (scripts/setup.sh installs it)"
fi

# The unpacked binary answers --version with the project's version.
ver=$(LD_LIBRARY_PATH= "$root/usr/bin/qorvane" --version)
case "$ver" in
  "qorvane "[0-9]*.[0-9]*.[0-9]*) echo "version: $ver" ;;
  *) problem "--version printed: $ver" ;;
esac

# The package on this machine: install, start, reinstall over edits, purge.
bash "$(dirname "$0")/install-test.sh" "$deb" || problem "install test failed"

[ "$fail" -eq 0 ] && echo "package check: ok"
exit "$fail"
