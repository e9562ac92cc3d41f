#!/usr/bin/env bash
# The main road on a private root: builds what it runs, configures the host with the real
# system components (each module registered by its own DllRegisterServer through
# vlregsvr), the reader controller with a simulated reader, a standalone workstation
# without kiosk logon and an active console session of the invoking user; starts the host
# in the background, runs the road client (enrolment of one finger of the invoking user,
# then verification and identification of the enrolled finger and of another one), stops
# the host by its PID and shows the client's output and the host's trace.
# Without VL_ROOT the private root is out/root, made afresh for every run but one with
# --no-enrol, which keeps the root of an earlier run (--enrol-only) and its enrolment.
# One run at a time uses a root: a run holds the lock <root>/.run.lock (flock) until it
# ends, and a second run against that root says so and leaves it alone (exit 1).
# Every argument is checked before anything is built or started; a wrong one: usage, exit 2.
# BUILD_DIR selects the build folder (default build/); NO_BUILD=1 runs what it
# holds without building.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'USAGE'
usage: scripts/run.sh [--verbose] [--no-enrol | --enrol-only | --capture-only]
                      [--user NAME] [--type T] [--finger F] [--enrol SEED] [--other SEED]
                      [--priority P]
  --verbose       the build's lines on the terminal (else in the build folder's build.log)
  --no-enrol      keep the root of an earlier --enrol-only run and verify its enrolment
  --enrol-only    enrol only; --capture-only: one capture, no fingerprint operation
  --user NAME     the account to enrol and verify (default: the invoking one)
  --type T        its name type (default 3, the SAM form)
  --finger F      the finger to enrol (default 2)
  --enrol SEED    the synthetic enrolled finger (default 101)
  --other SEED    another finger, which must not match (default 102)
  --priority P    the acquisitions' priority (default 2)
Environment: VL_ROOT the private root (default out/root), BUILD_DIR the build folder.
USAGE
}
wrong() {
  echo "run.sh: $1" >&2
  usage >&2
  exit 2
}
verbose=() road_args=() mode=""
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --verbose) verbose=(--verbose); shift ;;
    --no-enrol|--enrol-only|--capture-only)
      [ -z "$mode" ] || [ "$mode" = "$1" ] || wrong "$mode and $1 exclude each other"
      mode=$1; road_args+=("$1"); shift ;;
    --type|--finger|--enrol|--other|--priority)
      [ $# -ge 2 ] || wrong "$1 needs a value"
      # A decimal number of 32 bits.
      if ! [[ $2 =~ ^[0-9]{1,10}$ ]] || (( 10#$2 > 4294967295 )); then
        wrong "$1 wants a decimal number up to 4294967295, not '$2'"
      fi
      road_args+=("$1" "$2"); shift 2 ;;
    --user)
      [ $# -ge 2 ] || wrong "$1 needs a value"
      [[ $2 =~ ^[^-[:space:]][^[:space:]]*$ ]] || wrong "--user wants an account name, not '$2'"
      road_args+=("$1" "$2"); shift 2 ;;
    *) wrong "unknown option '$1'" ;;
  esac
done

build_dir=${BUILD_DIR:-$top/build}
fresh=0
if [ -z "${VL_ROOT:-}" ]; then
  VL_ROOT=$top/out/root
  fresh=1
fi
VL_ROOT=$(realpath -m "$VL_ROOT")
export VL_ROOT
state=$VL_ROOT/var/lib/veltrane
if [ "$mode" = --no-enrol ] && [ ! -d "$VL_ROOT" ]; then
  echo "run.sh: --no-enrol verifies the enrolment of an earlier run, but there is no root $VL_ROOT;" \
    "enrol first with ./scripts/run.sh --enrol-only (with the same VL_ROOT)" >&2
  exit 1
fi
mkdir -p "$VL_ROOT"
lock=$VL_ROOT/.run.lock
exec 9>>"$lock"
if ! flock -n 9; then
  echo "run.sh: the root $VL_ROOT is in use by another run ($(cat "$lock" 2>/dev/null || echo "of unknown pid"))," \
    "so this one leaves it as it is and stops. Wait for that run to end, or give this one a root of its own:" \
    "VL_ROOT=/some/new/folder ./scripts/run.sh" >&2
  exit 1
fi
echo "run.sh pid $$ since $(date '+%F %T')" >"$lock"
if [ "$mode" = --no-enrol ]; then
  for f in registry/machine.reg outside/users.db simreader/vlreaderdrv5000.script; do
    if [ ! -f "$state/$f" ]; then
      echo "run.sh: --no-enrol verifies the enrolment of an earlier run, but the root $VL_ROOT holds none" \
        "(no var/lib/veltrane/$f); enrol first with ./scripts/run.sh --enrol-only (with the same VL_ROOT)" >&2
      exit 1
    fi
  done
elif [ "$fresh" = 1 ]; then
  # Everything but the lock this run holds.
  find "$VL_ROOT" -mindepth 1 -maxdepth 1 ! -name .run.lock -exec rm -rf {} +
fi

if [ "${NO_BUILD:-0}" != 1 ]; then
  BUILD_DIR=$build_dir BUILD_TARGETS="deliverables vlclient_road vlclient_demo vlsimreader vlreaderdrv5000" \
    "$top/scripts/build.sh" ${verbose[@]+"${verbose[@]}"}
fi
export VL_MODULE_DIR=$build_dir/lib
bin=$build_dir/bin
lib=$VL_MODULE_DIR
if [ "$mode" = --no-enrol ]; then
  echo "Keeping the root $VL_ROOT of an earlier run (--no-enrol): its configuration, registrations," \
    "enrolment and recorded reader stay as they are."
  "$bin/vlreg" query 'HKLM\SOFTWARE\Veltrane\Core' /s
else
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
  echo "== The callback transport's proxy class, the reader-driver controller and the event log (vlregsvr)"
  for m in libvlcallback.so libvlsdkdev.so libvleventlog.so; do
    "$bin/vlregsvr" "$lib/$m"
  done
  for k in SysComponents RegComponents DevVendorComponents; do
    "$bin/vlreg" query "HKLM\\SOFTWARE\\Veltrane\\Core\\$k"
  done
fi

echo "== The console session of $(id -un), active and unlocked (session table)"
sessions=$VL_ROOT/run/veltrane/sessions
mkdir -p "$sessions"
echo "id=1 console=1 connected=1 active=1 locked=0 uid=$(id -u) user=$(id -un) name=Console" >"$sessions/table"
cat "$sessions/table"

if [ -f "$state/simreader/vlreaderdrv5000.script" ]; then
  echo "== The simulated reader recorded by the earlier run, plugged in as it was"
  cat "$state/simreader/vlreaderdrv5000.script"
else
  echo "== A simulated reader plugged in (vlsimreader attach)"
  # No driver is loaded yet: the reader is recorded for the driver's start and its node put
  # in the device table; at the host's start the node makes the controller load the driver.
  "$bin/vlsimreader" attach serial='{5C0FFEE0-0001-4ABC-8DEF-0123456789AB}'
fi

echo "== The event log: a syslog receiver (socat) at run/veltrane/events.sock, filing events.log"
events=$VL_ROOT/run/veltrane/events
rm -f "$events.sock"
socat -u UNIX-RECV:"$events.sock" OPEN:"$events.log",creat,append &
receiver=$!
for _ in $(seq 1 200); do [ -S "$events.sock" ] && break; sleep 0.05; done
"$bin/vlreg" set 'HKLM\SOFTWARE\Veltrane\EventLog' /v SyslogSocket /d "$events.sock" >/dev/null

echo "== vlhostproc -Foreground (in the background)"
"$bin/vlhostproc" -Foreground &
host=$!
stop_host() {
  if kill -0 "$host" 2>/dev/null; then kill -TERM "$host"; wait "$host" || true; fi
  kill -TERM "$receiver" 2>/dev/null || true
}
trap stop_host EXIT
started=0
for _ in $(seq 1 400); do
  if "$build_dir/tests/vlclient_demo" --wait-started 2>/dev/null; then started=1; break; fi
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
VL_BIN_DIR=$bin "$build_dir/tests/vlclient_road" "$lib/libvlclient.so" --session 1 --user "$(id -un)" \
  --finger 2 --enrol 101 --other 102 ${road_args[@]+"${road_args[@]}"}
road=$?
set -e
echo "road client exited with $road"

echo "== Stopping the host (SIGTERM to pid $host)"
trap - EXIT
kill -TERM "$host"
set +e
wait "$host"
rc=$?
kill -TERM "$receiver" 2>/dev/null
wait "$receiver" 2>/dev/null
set -e
echo "vlhostproc exited with $rc"
echo "== The events logged (syslog records, $events.log)"
# One record a datagram, without line ends: each shown on a line of its own.
sed -E 's/(<[0-9]{1,3}>[A-Z][a-z]{2} [ 0-9][0-9] )/\n\1/g' "$events.log" 2>/dev/null | sed '/^$/d; s/^/   /' || true
echo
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
