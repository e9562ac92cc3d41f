#!/usr/bin/env bash
# Builds, then runs the suite on a private root with the embedded default configuration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$top/build "$top/scripts/build.sh"
export VL_ROOT=${VL_ROOT:-$top/out/root}
export VL_MODULE_DIR=$top/build/lib
mkdir -p "$VL_ROOT"
"$top/build/bin/vlreg" import "$top/scripts/default-config.reg"
echo "Private root $VL_ROOT configured:"
"$top/build/bin/vlreg" export 'HKLM\SOFTWARE\Veltrane'
