#!/usr/bin/env bash
# Makes a fresh wine prefix for running the Windows build's programs and tests, replacing the
# one at DIR: a crash ends the program with a failing exit code (no debugger is started, no crash
# dialog shown), and windows need no display (the null graphics driver).
#   scripts/wine-prefix.sh DIR
set -euo pipefail
prefix=${1:?usage: scripts/wine-prefix.sh DIR}
command -v wine >/dev/null || { echo "wine-prefix.sh: wine is not installed (scripts/install-deps.sh)" >&2; exit 127; }
mkdir -p "$(dirname "$prefix")"
prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")

export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono and no Gecko: wineboot would offer to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Only a wine prefix (or nothing) is replaced.
if [ -e "$prefix" ]; then
  if [ -n "$(ls -A "$prefix")" ] && [ ! -e "$prefix/system.reg" ]; then
    echo "wine-prefix.sh: $prefix is not a wine prefix; not replacing it" >&2
    exit 2
  fi
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
fi

# The steps below run one after another on one server, which ends 5 s after the last: the one wine
# would start ends when a step ends and can drop the next step's wine as it connects
# (scripts/wine-run.sh).
mkdir -p "$prefix"
wineserver -p5 </dev/null >/dev/null 2>&1
wine wineboot -i >/dev/null 2>&1
# AeDebug names a debugger that does not exist: an unhandled exception ends the program with
# its exception code, where winedbg would have ended it with 0.
settings=$(mktemp --suffix=.reg)
trap 'rm -f "$settings"' EXIT
cat >"$settings" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug]
"Debugger"="no-such-debugger.exe"
"Auto"="1"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\Drivers]
"Graphics"="null"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
REG
wine regedit /S "$settings"
# The registry is written when the server ends, 5 s after regedit.
wineserver -w
touch "$prefix/.quintara-ready"
echo "wine prefix ready: $prefix"
