#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it: the files it
# installs, its control data and maintainer scripts, and the systemd unit
# (systemd-analyze verify, run against the unpacked package).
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
    ./usr/share/doc/qorvane/integrators.md; do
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
grep -qx "/etc/qorvane/qorvane.xml" "$work/control/conffiles" || problem "qorvane.xml not a conffile"

# The unit, from the unpacked package.
root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/usr/lib/systemd/system/qorvane@.service"
for want in "User=qorvane" "ExecStart=/usr/bin/qorvane -a %i" "Restart=on-failure" \
    "RuntimeDirectory=qorvane" "LogsDirectory=qorvane" "StateDirectory=qorvane" \
    "ProtectSystem=strict" "ProtectHome=yes" "NoNewPrivileges=yes" "PrivateTmp=yes" \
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
else
  echo "package check: systemd-analyze not installed, unit verification skipped" >&2
fi

# The unpacked binary answers --version with the project's version.
ver=$(LD_LIBRARY_PATH= "$root/usr/bin/qorvane" --version)
case "$ver" in
  "qorvane "[0-9]*.[0-9]*.[0-9]*) echo "version: $ver" ;;
  *) problem "--version printed: $ver" ;;
esac

[ "$fail" -eq 0 ] && echo "package check: ok"
exit "$fail"
