#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the sanitizer build.
# SKIP_SANITIZE=1 runs only the normal build; TSAN=1 adds the ThreadSanitizer build.
# JOBS sets the parallel jobs of the builds and of ctest (default: the usable CPUs).
# Each step ends with a line "test.sh: step NAME took N s" (scripts/ci-time.sh reads them).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
step() {
  local name=$1 start=$SECONDS
  shift
  echo "test.sh: step $name"
  "$@"
  echo "test.sh: step $name took $((SECONDS - start)) s"
}
tests() {
  (cd "$1" && shift && env "$@" ctest --output-on-failure -j "$jobs")
}
step normal-build env BUILD_DIR="$top/build" "$top/scripts/build.sh"
step normal-tests tests "$top/build"
if [ "${SKIP_SANITIZE:-0}" != "1" ]; then
  step sanitizer-build env BUILD_DIR="$top/build-asan" BUILD_TYPE=asan "$top/scripts/build.sh" -DVL_BUILD_BENCH=OFF \
    -DVL_TEST_CACHE_DIR="$top/build/test-cache"
  step sanitizer-tests tests "$top/build-asan" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
fi
if [ "${TSAN:-0}" = "1" ]; then
  step tsan-build env BUILD_DIR="$top/build-tsan" "$top/scripts/build.sh" -DTSAN=ON -DVL_BUILD_BENCH=OFF
  step tsan-tests tests "$top/build-tsan" TSAN_OPTIONS=halt_on_error=1
fi
