#!/usr/bin/env bash
# Shows that a change leaves the service's Redis traffic as it was: runs the
# scripted scenario of tests/tools/monitor_scenario.cpp (a request, value
# changes, alarms added, confirmed and deleted, events, a takeover with its
# full rewrites) against the binaries of REV and of the working tree, and
# byte-compares what each sent to Redis (MONITOR, times and tokens masked).
# usage: scripts/monitor-compare.sh [REV]   (default: HEAD~1)
# Exits 0 when both recordings are equal; the recordings stay in
# build-monitor/ for a diff.
set -euo pipefail
cd "$(dirname "$0")/.."
rev="${1:-HEAD~1}"
root=$PWD
out="$root/build-monitor"
mkdir -p "$out"

dir=$(bash scripts/build.sh | tail -n 1)
cmake --build "$dir" -j2 --target monitor_scenario qorvane qorvane-ctl qv_points_db >/dev/null

# The earlier revision, built in a worktree of its own (kept between runs).
commit=$(git rev-parse "$rev")
tree="$out/tree"
if [ ! -d "$tree" ]; then
  git worktree add --detach "$tree" "$commit" >/dev/null
else
  git -C "$tree" checkout --detach -q "$commit"
fi
cmake -S "$tree" -B "$tree/build" -G Ninja -DQORVANE_SANITIZE= >/dev/null
echo "monitor-compare: building $rev (${commit:0:10}) in $tree/build"
cmake --build "$tree/build" -j2 --target qorvane qorvane-ctl >/dev/null

QORVANE_E2E_BUILD_DIR="$tree/build" "$dir/tests/monitor_scenario" "$out/before.txt"
"$dir/tests/monitor_scenario" "$out/after.txt"
if cmp -s "$out/before.txt" "$out/after.txt"; then
  echo "monitor-compare: the same Redis traffic as $rev ($(grep -c '^-- unit' "$out/after.txt") distinct units)"
else
  diff "$out/before.txt" "$out/after.txt" | head -40
  echo "monitor-compare: the Redis traffic differs from $rev (full recordings in $out/)" >&2
  exit 1
fi
