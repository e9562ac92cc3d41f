#!/usr/bin/env bash
# Builds what it runs, then on a private root with the embedded default configuration
# registers the host service and runs it in the foreground with tracing on, and shows
# what it did: the settings and keys it wrote, the host key containers and the trace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$top/build BUILD_TARGETS="deliverables vlclient_demo" "$top/scripts/build.sh"
export VL_ROOT=${VL_ROOT:-$top/out/root}
export VL_MODULE_DIR=$top/build/lib
bin=$top/build/bin
mkdir -p "$VL_ROOT"
"$bin/vlreg" import "$top/scripts/default-config.reg"
# This run traces into the private root's log folder.
trace='HKLM\SOFTWARE\Veltrane\Tracing'
"$bin/vlreg" set "$trace" /v DoTrace /t REG_DWORD /d 1 >/dev/null
"$bin/vlreg" set "$trace" /v TracePath /t REG_SZ /d "$VL_ROOT/var/log/veltrane" >/dev/null
echo "Private root $VL_ROOT configured:"
"$bin/vlreg" query 'HKLM\SOFTWARE\Veltrane' /s

echo "== vlhostproc -RegServer"
"$bin/vlhostproc" -RegServer
echo "Service definition, class and AppID registration, host key:"
for k in 'HKLM\SYSTEM\CurrentControlSet\Services\vlhostproc' \
         'HKLM\SOFTWARE\Classes\CLSID\{D01AC23A-B04B-4BD2-B9D4-FBC9AD8A0A03}' \
         'HKLM\SOFTWARE\Classes\AppID\{0D228640-0579-11D2-92F7-5CEB20524153}' \
         'HKLM\SOFTWARE\Veltrane\vlhostproc'; do
  "$bin/vlreg" query "$k" /s
done

echo "== System components (vlregsvr: DllRegisterServer of each module)"
for m in libvlserverinfo.so libvlcredstore.so libvlclient.so libvloutside.so; do
  "$bin/vlregsvr" "$VL_MODULE_DIR/$m"
done
"$bin/vlreg" query 'HKLM\SOFTWARE\Veltrane\Core\SysComponents'

echo "== vlhostproc -Foreground (in the background)"
"$bin/vlhostproc" -Foreground &
host=$!
# The host-started event: the named object the host sets once it serves.
started=0
for _ in $(seq 1 400); do
  if "$top/build/tests/vlclient_demo" --wait-started 2>/dev/null; then started=1; break; fi
  kill -0 "$host" 2>/dev/null || break
  sleep 0.05
done
echo "host started: $started (pid $host)"
echo "== Client: VLFPInit, VLFPGetVersion, VLFPTerm"
"$top/build/tests/vlclient_demo" "$VL_MODULE_DIR/libvlclient.so" init version term
echo "== Stopping the host (SIGTERM to pid $host)"
kill -TERM "$host"
set +e
wait "$host"
rc=$?
set -e
echo "vlhostproc exited with $rc"
echo
echo "== Host key containers"
ls -l "$VL_ROOT/var/lib/veltrane/keys"
echo "== Trace"
shopt -s nullglob
files=("$VL_ROOT"/var/log/veltrane/*.trc3)
ls -l "${files[@]}"
"$bin/vltrace" "${files[@]}" | grep -E 'Loaded|Added Agg|CVLRpcHost|CRpcServer|Host ID|Context|CCryptContext|Sys Acct|Report Started|Event 0x|Logging failure|_Module|vlhostproc (is starting|stopped)' || true
