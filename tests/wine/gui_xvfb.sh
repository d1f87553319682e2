#!/bin/bash
# quintara.exe --virtual-bench under wine's X11 driver on a virtual X server: another Windows
# program (quintara_clicker.exe) waits for the dialog, takes its picture, clicks "Run Test", waits
# for the sequence to pass, takes the picture again and closes it; quintara.exe must end with 0.
# The pictures go to DIR. Exit 77 (skipped) without Xvfb.
#   gui_xvfb.sh PREFIX QUINTARA.exe CLICKER.exe DIR
set -u
prefix=$1 quintara=$2 clicker=$3 artifacts=$4
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xauth wine; do
    command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
mkdir -p "$artifacts"
# A prefix of its own: the usual one, with the X11 driver in place of the null one.
if [ ! -e "$prefix/.quintara-x11" ]; then
    "$here/../../scripts/wine-prefix.sh" "$prefix" > /dev/null || exit 1
    WINEPREFIX=$prefix WINEDEBUG=-all wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f > /dev/null 2>&1
    WINEPREFIX=$prefix wineserver -w
    touch "$prefix/.quintara-x11"
fi
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" QUINTARA=$quintara CLICKER=$clicker
export ARTIFACTS=$artifacts
exec "$here/../support/with-xvfb.sh" 1024x768x24 bash -c '
    wine "$QUINTARA" --virtual-bench > "$ARTIFACTS/quintara.log" 2>&1 &
    app=$!
    wine "$CLICKER" "$(winepath -w "$ARTIFACTS")"
    clicked=$?
    for _ in $(seq 300); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
    if kill -0 $app 2>/dev/null; then echo "FAIL: quintara.exe did not end"; kill $app; wineserver -k; exit 1; fi
    wait $app
    code=$?
    wineserver -k
    [ $clicked -eq 0 ] || { echo "FAIL: the clicker failed ($clicked)"; cat "$ARTIFACTS/quintara.log"; exit 1; }
    [ $code -eq 0 ] || { echo "FAIL: quintara.exe exited with $code"; cat "$ARTIFACTS/quintara.log"; exit 1; }
    echo "passed: pictures in $ARTIFACTS"
'
