#!/usr/bin/env bash
# Configures and builds qorvane in build/ (or build-asan/, build-tsan/).
# usage: scripts/build.sh [--sanitize asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
  sanitize="${2:-}"
fi
case "$sanitize" in
  "") dir=build ;;
  asan|tsan) dir="build-$sanitize" ;;
  *) echo "unknown sanitizer: $sanitize (asan or tsan)" >&2; exit 2 ;;
esac

bash scripts/setup.sh >&2
cmake -S . -B "$dir" -G Ninja -DQORVANE_SANITIZE="$sanitize" >&2
cmake --build "$dir" -j"$(nproc)" >&2
echo "$dir"
