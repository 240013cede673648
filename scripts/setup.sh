#!/usr/bin/env bash
# Installs the Debian packages qorvane needs to build, test and run.
# Idempotent: only packages that are missing are installed.
# dpkg-dev and systemd: the package check (dpkg-shlibdeps for the package's
# dependencies, systemd-analyze to verify the unit). prometheus: promtool,
# which checks the metrics text in the tests (its server is not used).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libhiredis-dev libevent-dev rapidjson-dev
  libboost-program-options-dev libboost-serialization-dev libboost-system-dev
  libprotobuf-dev protobuf-compiler
  qtbase5-dev libqt5sql5-sqlite
  liblog4cplus-dev libpugixml-dev
  googletest libgtest-dev libbenchmark-dev
  redis-server redis-tools redis-sentinel
  sqlite3 procps
  dpkg-dev systemd
  prometheus-cpp-dev prometheus
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
# The packaged redis-server starts a system instance on 6379 through its
# init script in some environments; the project never relies on it.
echo "setup: done"
