#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang-14, QORVANE_FUZZ=ON) and
# runs each for the given number of seconds (default 30), starting from the
# committed seeds in fuzz/corpus/<name>/. Inputs found on the way go to
# build-fuzz/corpus/<name>/, a crashing input to build-fuzz/artifacts/.
# Exits non-zero when any target crashes, leaks or reports a sanitizer error.
# usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [seconds]" >&2; exit 2 ;;
esac

bash scripts/setup.sh >&2
dir=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DQORVANE_FUZZ=ON >&2
targets=()
for seeds in fuzz/corpus/*/; do
  targets+=("$(basename "$seeds")")
done
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]/%/_fuzz}" >&2

mkdir -p "$dir/artifacts"
failed=()
for name in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$name"
  echo "fuzz: $name for ${seconds} s" >&2
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 \
         -timeout=20 -print_final_stats=1 \
         -artifact_prefix="$dir/artifacts/${name}-" \
         "$dir/corpus/$name" "fuzz/corpus/$name" > "$dir/$name.log" 2>&1; then
    failed+=("$name")
    tail -n 60 "$dir/$name.log" >&2
  else
    grep -E "^(stat::number_of_executed_units|#[0-9]+ *DONE)" "$dir/$name.log" >&2 || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $dir/artifacts/, logs in $dir/<name>.log)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, no finding"
