#!/usr/bin/env bash
# Builds qorvane and runs every test with CTest. Tests start the Redis
# servers (and Sentinels) they need on free loopback ports.
# usage: scripts/test.sh [--sanitize asan|tsan] [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  sanitize="$2"
  shift 2
fi
dir=$(bash scripts/build.sh ${sanitize:+--sanitize "$sanitize"} | tail -n 1)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}"

cd "$dir"
ctest --output-on-failure -j2 "$@"
