#!/usr/bin/env bash
# Installs the Debian packages qorvane needs to build, test and run, the
# npm packages of the web viewer (web/node_modules, from web/package-lock.json)
# and of the Sparkplug test peers (tests/sparkplug/node_modules).
# Idempotent: only packages that are missing are installed, and npm ci runs
# only when web/node_modules is missing or older than the lock file.
# dpkg-dev, systemd and lintian: the package check (dpkg-shlibdeps for the
# package's dependencies, systemd-analyze to verify the unit, lintian on the
# .deb). prometheus: promtool,
# which checks the metrics text in the tests (its server is not used).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libhiredis-dev libevent-dev rapidjson-dev
  libboost-program-options-dev libboost-serialization-dev libboost-system-dev
  libprotobuf-dev protobuf-compiler
  qtbase5-dev libqt5sql5-sqlite
  liblog4cplus-dev libpugixml-dev
  googletest libgtest-dev libbenchmark-dev
  # the fuzz targets (scripts/fuzz.sh)
  clang-14 libfuzzer-14-dev
  redis-server redis-tools redis-sentinel
  # the Sparkplug B host (MQTT client) and the broker its tests and demo start
  mosquitto libmosquitto-dev
  sqlite3 procps
  dpkg-dev systemd lintian
  prometheus-cpp-dev prometheus
  # the web viewer's browser test (headless) and CJK glyphs for its screenshots
  chromium fonts-wqy-microhei
)
# The web viewer needs Node.js and npm; Debian's are taken only when there is
# no node at all (a newer one installed otherwise is kept).
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  # The packaged redis-server starts a system instance on 6379 through its
  # init script in some environments; the project never relies on it.
fi

# web/node_modules: installed exactly from the lock file. A stamp holding the
# lock file's checksum tells whether the installed tree is current.
stamp=web/node_modules/.qorvane-lock.sha256
want=$(sha256sum web/package-lock.json | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
  echo "setup: npm ci in web/"
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
else
  echo "setup: web/node_modules current"
fi
# tests/sparkplug/node_modules: Eclipse Tahu's edge node client for the
# Sparkplug B host tests, likewise from its lock file.
stamp=tests/sparkplug/node_modules/.qorvane-lock.sha256
want=$(sha256sum tests/sparkplug/package-lock.json | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
  echo "setup: npm ci in tests/sparkplug/"
  (cd tests/sparkplug && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
else
  echo "setup: tests/sparkplug/node_modules current"
fi
echo "setup: done"
