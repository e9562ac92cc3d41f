#!/usr/bin/env bash
# The main road on a private root: builds what it runs, configures the host with the real
# system components (each module registered by its own DllRegisterServer through
# vlregsvr), the reader controller with a simulated reader, a standalone workstation
# without kiosk logon and an active console session of the invoking user; starts the host
# in the background, runs the road client (enrolment of one finger of the invoking user,
# then verification and identification of the enrolled finger and of another one), stops
# the host by its PID and shows the client's output and the host's trace.
# Without VL_ROOT the private root is out/root, made afresh for every run. Arguments go to
# the road client (e.g. --capture-only).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$top/build BUILD_TARGETS="deliverables vlclient_road vlclient_demo vlsimreader vlreaderdrv5000" "$top/scripts/build.sh"
if [ -z "${VL_ROOT:-}" ]; then
  export VL_ROOT=$top/out/root
  rm -rf "$VL_ROOT"
fi
export VL_MODULE_DIR=$top/build/lib
bin=$top/build/bin
lib=$VL_MODULE_DIR
mkdir -p "$VL_ROOT"
"$bin/vlreg" import "$top/scripts/default-config.reg"
"$bin/vlreg" import "$top/scripts/road-config.reg"
# This run traces into the private root's log folder.
"$bin/vlreg" set 'HKLM\SOFTWARE\Veltrane\Tracing' /v TracePath /t REG_SZ /d "$VL_ROOT/var/log/veltrane" >/dev/null
echo "Private root $VL_ROOT configured:"
"$bin/vlreg" query 'HKLM\SOFTWARE\Veltrane' /s
"$bin/vlreg" query 'HKLM\SOFTWARE\Policies\Veltrane\Ostrel'

echo "== vlhostproc -RegServer"
"$bin/vlhostproc" -RegServer
"$bin/vlreg" query 'HKLM\SYSTEM\CurrentControlSet\Services\vlhostproc' /s

echo "== System components in their load order (vlregsvr: DllRegisterServer of each module)"
# The client API's RPC host, the multiplexor, the policy provider, the fingerprint
# operations (verification), the engine, credential storage; then the outside-services
# stand-in that answers the user database and identification for a standalone host.
for m in libvlclient.so libvldevmanager.so libvlserverinfo.so libvlfingerops.so libvlmatcher.so libvlcredstore.so \
         libvloutside.so; do
  "$bin/vlregsvr" "$lib/$m"
done
echo "== The callback transport's proxy class and the reader-driver controller (vlregsvr)"
for m in libvlcallback.so libvlsdkdev.so; do
  "$bin/vlregsvr" "$lib/$m"
done
for k in SysComponents RegComponents DevVendorComponents; do
  "$bin/vlreg" query "HKLM\\SOFTWARE\\Veltrane\\Core\\$k"
done

echo "== The console session of $(id -un), active and unlocked (session table)"
sessions=$VL_ROOT/run/veltrane/sessions
mkdir -p "$sessions"
echo "id=1 console=1 connected=1 active=1 locked=0 uid=$(id -u) user=$(id -un) name=Console" >"$sessions/table"
cat "$sessions/table"

echo "== A simulated reader plugged in (vlsimreader attach)"
# No driver is loaded yet: the reader is recorded for the driver's start and its node put
# in the device table; at the host's start the node makes the controller load the driver.
"$bin/vlsimreader" attach serial='{5C0FFEE0-0001-4ABC-8DEF-0123456789AB}'

echo "== vlhostproc -Foreground (in the background)"
"$bin/vlhostproc" -Foreground &
host=$!
stop_host() {
  if kill -0 "$host" 2>/dev/null; then kill -TERM "$host"; wait "$host" || true; fi
}
trap stop_host EXIT
started=0
for _ in $(seq 1 400); do
  if "$top/build/tests/vlclient_demo" --wait-started 2>/dev/null; then started=1; break; fi
  kill -0 "$host" 2>/dev/null || break
  sleep 0.05
done
echo "host started: $started (pid $host)"
loaded=0
for _ in $(seq 1 400); do
  if "$bin/vlsimreader" describe >/dev/null 2>&1; then loaded=1; break; fi
  kill -0 "$host" 2>/dev/null || break
  sleep 0.05
done
echo "simulated driver loaded by the controller: $loaded"
"$bin/vlsimreader" describe || true

echo "== The road client (vlclient_road, as $(id -un))"
set +e
VL_BIN_DIR=$bin "$top/build/tests/vlclient_road" "$lib/libvlclient.so" --session 1 --user "$(id -un)" \
  --finger 2 --enrol 101 --other 102 "$@"
road=$?
set -e
echo "road client exited with $road"

echo "== Stopping the host (SIGTERM to pid $host)"
trap - EXIT
kill -TERM "$host"
set +e
wait "$host"
rc=$?
set -e
echo "vlhostproc exited with $rc"
echo
echo "== The outside-services store (kept for the next start)"
ls -l "$VL_ROOT/var/lib/veltrane/outside" 2>/dev/null || true
echo "== The host's trace (vltrace), step by step"
log=$VL_ROOT/var/log/veltrane
ls -l "$log"/vlhostproc.*.trc3 || true
# show TITLE MODULE PATTERN: the records of one module of the host that match.
show() {
  local file=$log/vlhostproc.$2.x64.0.trc3
  echo "-- $1 ($(basename "$file"))"
  [ -f "$file" ] && "$bin/vltrace" "$file" | grep -E "$3" | sed 's/^/   /' || true
}
show "components loaded" vlhostproc 'Added Agg|Loaded|vlhostproc (is starting|stopped)'
show "the reader detected" vldevmanager.so 'Loaded vendor|device DLLs|uGroup=1 uType=10[1-5]|uNumConnectedDevices'
show "the reader detected" vlsdkdev.so 'added supported device|device connected|Loaded|Open'
show "the enrolment" vlfingerops.so 'CVLRegisterOp::(CreateOperation|SetFinger|Save|HandleDeviceEvents)|CVLRegistration::|added successfully|Request to create'
show "the enrolment: the engine's enroller" vlmatcher.so 'CVLFPEnrollerVL::(AddToEnrollment|FinishEnrollment)'
show "the verification" vlfingerops.so 'CVLGetTemplateOp::StoreCredential|CVLAuthenticateOp::|Cred type'
show "the verification: the engine's matcher" vlmatcher.so 'CVLFPMatcherVL::(Match|MatchEx|MultiMatch)$'
show "the identification service" vloutside.so 'vloutside::Identify'
exit "$road"
