#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR). Extra arguments go to cmake, except
# --verbose (or VL_BUILD_VERBOSE=1): the build's lines on the terminal; without it they go
# to build.log in the build folder, named on one line, and a failed build shows its errors.
# BUILD_TARGETS builds only those targets (e.g. "deliverables": what is installed).
# JOBS sets the parallel jobs (default: the CPUs this process may run on).
# ccache is used when installed (VL_CCACHE=0 turns it off); paths below the checkout are
# hashed relative to it, so a clone at another path hits what an earlier build cached.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
verbose=${VL_BUILD_VERBOSE:-0}
cmake_args=()
for a in "$@"; do
  if [ "$a" = --verbose ]; then verbose=1; else cmake_args+=("$a"); fi
done
launcher=()
if [ "${VL_CCACHE:-1}" != "0" ] && command -v ccache >/dev/null 2>&1; then
  # Set in the launcher, so that ninja run by hand in the build folder uses the same.
  cc="env;CCACHE_BASEDIR=$top;CCACHE_NOHASHDIR=1;CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}"
  cc+=";CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;ccache"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$cc" -DCMAKE_CXX_COMPILER_LAUNCHER="$cc")
else
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${launcher[@]}" \
  ${cmake_args[@]+"${cmake_args[@]}"} >/dev/null
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
if [ "$verbose" = 1 ]; then
  cmake --build "$build" -j "${JOBS:-$(nproc)}" ${targets[@]+"${targets[@]}"}
  exit
fi
log=$build/build.log
echo "build.sh: building ${BUILD_TARGETS:-everything} in $build (its lines: $log; --verbose shows them)"
if ! cmake --build "$build" -j "${JOBS:-$(nproc)}" ${targets[@]+"${targets[@]}"} >"$log" 2>&1; then
  # The errors: every line but ninja's progress lines.
  echo "build.sh: the build failed (whole log: $log):" >&2
  grep -vE '^\[[0-9]+/[0-9]+\] ' "$log" >&2 || tail -40 "$log" >&2
  exit 1
fi
