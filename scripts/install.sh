#!/usr/bin/env bash
# Installs the suite into the system paths (prefix /usr): the programs into /usr/bin, the
# platform library and the modules into /usr/lib/veltrane, the systemd unit into
# /usr/lib/systemd/system, and the list of what it installed into
# /usr/share/veltrane/installed-files (scripts/uninstall.sh reads it). Then it imports
# scripts/default-config.reg when the registry has no HKLM\SOFTWARE\Veltrane yet, registers
# the host service (vlhostproc -RegServer) and the system components it aggregates
# (vlregsvr), and enables and starts vlhostproc.service.
#
#   DESTDIR=DIR  stages the files below DIR only: no registration, no systemd.
#   BUILD_DIR    the build to install (default build-install/, built here first);
#   NO_BUILD=1   installs BUILD_DIR as it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-install}
dest=${DESTDIR:-}
dest=${dest%/}
case $dest in "" | /*) ;; *) dest=$PWD/$dest ;; esac
prefix=/usr
if [ -z "$dest" ] && [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: a system installation needs root (DESTDIR=DIR stages the files without it)" >&2
  exit 1
fi
if [ "${NO_BUILD:-0}" != "1" ]; then
  BUILD_DIR=$build BUILD_TARGETS=deliverables "$top/scripts/build.sh" -DVL_BUILD_TESTS=OFF -DVL_BUILD_BENCH=OFF
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$log"
manifest=$dest$prefix/share/veltrane/installed-files
mkdir -p "$(dirname "$manifest")"
: >"$manifest.new"
while IFS= read -r line; do
  case $line in
    "-- Installing: "*) file=${line#-- Installing: } ;;
    "-- Up-to-date: "*) file=${line#-- Up-to-date: } ;;
    *) continue ;;
  esac
  echo "${file#"$dest"}" >>"$manifest.new"
done <"$log"
sort -u "$manifest.new" >"$manifest"
rm -f "$manifest.new"
echo "install.sh: installed $(wc -l <"$manifest") files below ${dest:-/}${dest:+/}${prefix#/} (list: $manifest)"

if [ -n "$dest" ]; then
  echo "install.sh: DESTDIR set: the host is not registered and no unit is started"
  exit 0
fi
bin=$prefix/bin
if ! "$bin/vlreg" query 'HKLM\SOFTWARE\Veltrane' >/dev/null 2>&1; then
  "$bin/vlreg" import "$top/scripts/default-config.reg"
  echo "install.sh: imported the default configuration"
fi
"$bin/vlhostproc" -RegServer
echo "install.sh: registered the host service"
# The system components the host aggregates, as run.sh registers them.
for m in libvlserverinfo.so libvlcredstore.so libvlclient.so libvloutside.so; do
  "$bin/vlregsvr" "$prefix/lib/veltrane/$m"
done
echo "install.sh: registered the system components"
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable vlhostproc.service
  if ! systemctl start vlhostproc.service; then
    echo "install.sh: vlhostproc.service did not start (journalctl -u vlhostproc.service tells why)" >&2
  fi
else
  echo "install.sh: systemd is not running here: the unit is installed and enabled, not started"
fi
