#!/usr/bin/env bash
# Builds the benchmarks in their own Release folder (build-bench, or $BENCH_BUILD_DIR) and
# runs them; the other scripts' build folders are left alone. Each bench also writes its
# results as JSON beside it; the run ends with one table of the goal ratios (each measured
# against its anchor from the same run): the ratio, its goal, met or not.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench}
BUILD_DIR=$build BUILD_TYPE=Release "$top/scripts/build.sh" -DVL_BUILD_TESTS=OFF
out=$(mktemp -d "${TMPDIR:-/tmp}/vlbench.XXXXXX")
trap 'rm -rf "$out"' EXIT
for b in "$build"/bench/bench_*; do
  "$b" --benchmark_out="$out/$(basename "$b").json" --benchmark_out_format=json "$@"
done
/usr/bin/python3 "$top/scripts/bench_goals.py" "$out"
