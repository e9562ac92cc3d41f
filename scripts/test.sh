#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the sanitizer build.
# SKIP_SANITIZE=1 runs only the normal build; TSAN=1 adds the ThreadSanitizer build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
BUILD_DIR=$top/build "$top/scripts/build.sh"
(cd "$top/build" && ctest --output-on-failure -j "$jobs")
if [ "${SKIP_SANITIZE:-0}" != "1" ]; then
  BUILD_DIR=$top/build-asan BUILD_TYPE=asan "$top/scripts/build.sh" -DVL_BUILD_BENCH=OFF
  (cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")
fi
if [ "${TSAN:-0}" = "1" ]; then
  BUILD_DIR=$top/build-tsan "$top/scripts/build.sh" -DTSAN=ON -DVL_BUILD_BENCH=OFF
  (cd "$top/build-tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs")
fi
