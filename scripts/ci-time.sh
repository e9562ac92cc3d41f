#!/usr/bin/env bash
# Times the CI run: clones the committed tree (HEAD) afresh, runs `.ci/run` in it with
# CI=true on the given CPUs, and prints the time of each step and the 15 slowest tests of
# each build.
#   scripts/ci-time.sh [--cpus LIST] [--cold | --cache DIR] [--keep]
# --cpus LIST   the CPUs the run may use, as taskset takes them (default 0,1)
# --cold        an empty compiler cache of its own (default: ccache's usual cache)
# --cache DIR   the compiler cache in DIR
# --keep        leave the clone and its log (default: removed after the summary)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cpus=0,1 cache="" keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    --cold) cache=cold; shift ;;
    --cache) cache=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "ci-time.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-ci-time.XXXXXX")
if [ "$keep" = 0 ]; then trap 'rm -rf "$work"' EXIT; fi
git clone -q "$top" "$work/src"
# CI lays the shared test data beside the clone, as it lies beside this checkout.
if [ -d "$top/../shared" ]; then ln -s "$(cd "$top/../shared" && pwd)" "$work/shared"; fi
if [ "$cache" = cold ]; then
  export CCACHE_DIR=$work/ccache
elif [ -n "$cache" ]; then
  export CCACHE_DIR=$cache
fi
log=$work/ci.log
echo "ci-time.sh: $(git -C "$work/src" log -1 --format='%h %s') on CPUs $cpus, cache ${CCACHE_DIR:-default}"
start=$SECONDS
rc=0
(cd "$work/src" && CI=true taskset -c "$cpus" bash .ci/run) >"$log" 2>&1 || rc=$?
total=$((SECONDS - start))
echo "ci-time.sh: .ci/run exited with $rc after $total s ($((total / 60)) min $((total % 60)) s)"
grep -E '^test\.sh: step .* took' "$log" | sed 's/^test\.sh: step /  /'
# ctest lines: "  12/175 Test  #34: name ....   Passed   12.34 sec", under the step they ran in.
awk '/^test\.sh: step [a-z-]+$/ { step = $3 }
     / Test +#[0-9]+: / { for (i = 1; i <= NF; i++) if ($i == "sec") print step, $(i - 1), $4 }' "$log" |
  sort -k1,1 -k2,2gr | awk '{ if ($1 != last) { n = 0; last = $1; print "slowest tests of " $1 ":" }
                              if (n++ < 15) printf "  %8.1f s  %s\n", $2, $3 }'
if [ "$rc" != 0 ]; then
  echo "ci-time.sh: the run failed; its last lines:" >&2
  tail -40 "$log" >&2
fi
[ "$keep" = 1 ] && echo "ci-time.sh: kept $work"
exit "$rc"
