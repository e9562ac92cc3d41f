#!/usr/bin/env bash
# Run by hand, not by CI or ctest (a clang build of its own takes minutes): clones the
# committed tree (HEAD) afresh and runs `scripts/fuzz.sh 1` in the clone, so that every
# fuzz target must build on a fresh clone and run for a second without a crash.
#   scripts/tests/fuzz-clone.sh [--keep] [target...]   (default: every target)
# --keep leaves the clone. Exit code: that of fuzz.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
keep=0
if [ "${1:-}" = --keep ]; then keep=1; shift; fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vl-fuzz-clone.XXXXXX")
if [ "$keep" = 0 ]; then trap 'rm -rf "$work"' EXIT; fi
git clone -q "$top" "$work/src"
echo "fuzz-clone.sh: $(git -C "$work/src" log -1 --format='%h %s') in $work/src"
rc=0
(cd "$work/src" && ./scripts/fuzz.sh 1 "$@") || rc=$?
echo "fuzz-clone.sh: fuzz.sh exited with $rc"
[ "$keep" = 1 ] && echo "fuzz-clone.sh: kept $work"
exit "$rc"
