#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (installed when missing) into build-fuzz/ and
# runs each for the given time: scripts/fuzz.sh [seconds] [target...] (default 60 s, every
# target; only the targets given are built and run; FUZZ_PARALLEL=1 runs them side by
# side; JOBS sets the build's parallel jobs). Exit code 1 when a target crashed or failed.
# New inputs go to build-fuzz/corpus/, crashes to build-fuzz/crashes/<target>/; a crash
# worth keeping is added to fuzz/corpus/<folder>/ so the replay tests run it from then on.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
if ! [[ $secs =~ ^[0-9]{1,7}$ ]]; then
  echo "fuzz.sh: the first argument is the seconds each target runs, not '$secs'" >&2
  echo "usage: scripts/fuzz.sh [seconds] [target...]" >&2
  exit 2
fi
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
if ! command -v clang++ >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd apt-get install -y clang
fi
# target:corpus folder, as in fuzz/CMakeLists.txt
mapfile -t all < <(grep -o '"fuzz_[a-z_0-9]*:[a-z_0-9]*"' "$top/fuzz/CMakeLists.txt" | tr -d '"' | sort -u)
targets=()
for want in "$@"; do
  found=0
  for t in "${all[@]}"; do [ "${t%%:*}" = "$want" ] && targets+=("$t") && found=1; done
  [ "$found" = 1 ] || { echo "fuzz.sh: no fuzz target $want (there are: ${all[*]%%:*})" >&2; exit 2; }
done
[ $# -gt 0 ] || targets=("${all[@]}")
# Only the chosen targets and what they link: every one of them links the fuzzer and
# sanitizer runtimes that the instrumented libraries need (the build's other programs do not).
names=()
for t in "${targets[@]}"; do names+=("${t%%:*}"); done
CC=clang CXX=clang++ BUILD_DIR=$build BUILD_TYPE=RelWithDebInfo BUILD_TARGETS="${names[*]}" \
  "$top/scripts/build.sh" -DVL_FUZZ=ON -DVL_BUILD_TESTS=OFF -DVL_BUILD_BENCH=OFF ${FUZZ_CMAKE_ARGS:-}

run_one() {
  local name=${1%%:*} dir=${1##*:}
  local work=$build/corpus/$dir crashes=$build/crashes/$name log=$build/logs/$name.log
  mkdir -p "$work" "$crashes" "$build/logs"
  cp -n "$top/fuzz/corpus/$dir/"* "$work/" 2>/dev/null || true
  local rc=0
  "$build/bin/$name" -max_total_time="$secs" -artifact_prefix="$crashes/" -print_final_stats=1 "$work" >"$log" 2>&1 || rc=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  local found
  found=$(find "$crashes" -type f | wc -l)
  printf '%-24s %10s executions  %s crash files  exit %s  (%s)\n' "$name" "${runs:-?}" "$found" "$rc" "$log"
  return "$rc"
}
failed=0
if [ "${FUZZ_PARALLEL:-0}" = "1" ]; then
  pids=()
  for t in "${targets[@]}"; do run_one "$t" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
else
  for t in "${targets[@]}"; do run_one "$t" || failed=1; done
fi
exit "$failed"
