#!/usr/bin/env bash
# Builds and runs the benchmarks.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$top/build BUILD_TYPE=Release "$top/scripts/build.sh"
for b in "$top"/build/bench/bench_*; do "$b" "$@"; done
