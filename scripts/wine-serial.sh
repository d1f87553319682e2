#!/usr/bin/env bash
# Runs a Windows test program of the serial port layer under wine with two COM ports of its
# own: a pseudo-terminal pair made by socat, whose two ends the prefix maps as COM ports
# (HKLM\Software\Wine\Ports), named to the program in QUINTARA_WINE_COM_A and _B. The prefix is
# made by scripts/wine-prefix.sh when it is not there; the mapping is taken out again at the end.
#   scripts/wine-serial.sh [--prefix=DIR] [--ports=COMa,COMb] PROGRAM.exe [ARGUMENTS...]
# (no --prefix: $WINEPREFIX; the ports default to COM11 and COM12, above COM9, which only the
# device namespace opens). The exit code is the program's; 77 when socat or wine is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=${WINEPREFIX:-}
names=COM11,COM12
while [ $# -gt 0 ]; do
  case $1 in
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --ports=*) names=${1#--ports=}; shift ;;
    *) break ;;
  esac
done
usage="usage: scripts/wine-serial.sh [--prefix=DIR] [--ports=COMa,COMb] PROGRAM.exe [ARGS...]"
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
[ -n "$prefix" ] || { echo "wine-serial.sh: no prefix (--prefix=DIR or WINEPREFIX)" >&2; exit 2; }
comA=${names%,*}
comB=${names#*,}
for tool in wine wineserver socat; do
  command -v "$tool" >/dev/null ||
    { echo "wine-serial.sh: $tool is not installed (scripts/install-deps.sh)" >&2; exit 77; }
done

if [ ! -e "$prefix/.quintara-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  ( flock 9; [ -e "$prefix/.quintara-ready" ] || "$here/wine-prefix.sh" "$prefix" >&2 ) 9>"$prefix.lock"
fi
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="

lines=$(mktemp -d /tmp/quintara-wine-serial.XXXXXX)
socat_pid=
cleanup() {
  # The mapping goes with the pair: a later wine in this prefix finds no port on a dead link.
  wine reg delete 'HKLM\Software\Wine\Ports' /v "$comA" /f >/dev/null 2>&1 || true
  wine reg delete 'HKLM\Software\Wine\Ports' /v "$comB" /f >/dev/null 2>&1 || true
  # The pair goes once wine has ended: the server that opened a pseudo-terminal would take its
  # hang-up for its own terminal's (and print every object it holds).
  wineserver -w 2>/dev/null || true
  [ -z "$socat_pid" ] || { kill "$socat_pid" 2>/dev/null; wait "$socat_pid" 2>/dev/null || true; }
  rm -rf "$lines"
}
trap cleanup EXIT

socat pty,raw,echo=0,link="$lines/ttyA" pty,raw,echo=0,link="$lines/ttyB" 2>"$lines/socat.log" &
socat_pid=$!
for _ in $(seq 100); do
  [ -e "$lines/ttyA" ] && [ -e "$lines/ttyB" ] && break
  sleep 0.05
done
if [ ! -e "$lines/ttyA" ] || [ ! -e "$lines/ttyB" ]; then
  echo "wine-serial.sh: socat made no pair" >&2
  cat "$lines/socat.log" >&2
  exit 1
fi

# Wine reads the port mapping when it starts: the server ends once the registry is written, so
# the program's wine starts afresh with the two ports.
mapping="$lines/ports.reg"
cat >"$mapping" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]
"$comA"="$lines/ttyA"
"$comB"="$lines/ttyB"
REG
wine regedit /S "$mapping"
wineserver -w

set +o errexit
QUINTARA_WINE_COM_A=$comA QUINTARA_WINE_COM_B=$comB wine "$@"
status=$?
set -o errexit
exit $status
