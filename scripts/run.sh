#!/usr/bin/env bash
# Builds what it runs, then on a private root with the embedded default configuration
# registers the host service and runs it in the foreground with tracing on, and shows
# what it did: the settings and keys it wrote, the host key containers and the trace.
# A simulated reader is plugged in while the host serves, and touched.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$top/build BUILD_TARGETS="deliverables vlclient_demo vlsimreader vlreaderdrv5000" "$top/scripts/build.sh"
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

echo "== Engine and fingerprint operations (vlregsvr)"
for m in libvlmatcher.so libvlfingerops.so; do
  "$bin/vlregsvr" "$VL_MODULE_DIR/$m"
done
"$bin/vlreg" query 'HKLM\SOFTWARE\Veltrane\Core\RegComponents'

echo "== Device multiplexor and reader-driver controller (vlregsvr)"
for m in libvldevmanager.so libvlsdkdev.so; do
  "$bin/vlregsvr" "$VL_MODULE_DIR/$m"
done
"$bin/vlreg" query 'HKLM\SOFTWARE\Veltrane\Core\SysComponents'
"$bin/vlreg" query 'HKLM\SOFTWARE\Veltrane\Core\DevVendorComponents'
# No simulated reader of an earlier run: its start-up script and device-table nodes go.
rm -f "$VL_ROOT/var/lib/veltrane/simreader/vlreaderdrv5000.script" "$VL_ROOT"/run/veltrane/devices/simreader-*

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

echo "== A simulated reader plugged in (vlsimreader attach)"
# No driver is loaded yet: the reader is recorded for the driver's start and its node put
# in the device table; the node's arrival makes the controller load the driver.
"$bin/vlsimreader" attach serial='{5C0FFEE0-0001-4ABC-8DEF-0123456789AB}'
loaded=0
for _ in $(seq 1 400); do
  if "$bin/vlsimreader" describe >/dev/null 2>&1; then loaded=1; break; fi
  sleep 0.05
done
echo "driver loaded by the controller: $loaded"
"$bin/vlsimreader" describe || true
echo "== The reader touched (vlsimreader touch)"
"$bin/vlsimreader" touch gen=1,1 || true
"$bin/vlsimreader" list || true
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
"$bin/vltrace" "${files[@]}" | grep -E 'Loaded|Added Agg|CVLRpcHost|CRpcServer|Host ID|Context|CCryptContext|Sys Acct|Report Started|Event 0x|Logging failure|_Module|vlhostproc (is starting|stopped)|Loaded vendor|added supported device|device DLLs|device connected|uGroup=' || true
