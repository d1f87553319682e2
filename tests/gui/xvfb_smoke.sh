#!/bin/bash
# The real program under a virtual X server: quintara --virtual-bench starts, "Run Test" is
# clicked with xdotool, and the screen is taken before and after the click (both saved). The
# click must change what the dialog shows, and Escape must end the program with exit code 0.
# Exit 77 (skipped) when Xvfb or xdotool is missing.
set -u
quintara=$1
screenshot=$2
artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdotool xauth; do
    if ! command -v "$tool" > /dev/null; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
mkdir -p "$artifacts"
export QUINTARA=$quintara SCREENSHOT=$screenshot ARTIFACTS=$artifacts
exec "$here/../support/with-xvfb.sh" 1024x768x24 bash -c '
    set -u
    unset QT_QPA_PLATFORM
    "$QUINTARA" --virtual-bench > "$ARTIFACTS/xvfb-quintara.log" 2>&1 &
    app=$!
    window=""
    for _ in $(seq 300); do
        window=$(xdotool search --onlyvisible --name "Halvern Serial Port Test Utility" 2>/dev/null | head -1)
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "FAIL: the dialog window did not appear"; kill $app; cat "$ARTIFACTS/xvfb-quintara.log"; exit 1
    fi
    sleep 0.5
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # The status picture (221,6, 88 x 59 of the 328 x 300 dialog units): the bubble while idle,
    # the magnifying glass once a sequence runs. Nothing else moves there (no text cursor).
    picture="$(( X + WIDTH * 221 / 328 )) $(( Y + HEIGHT * 6 / 300 )) $(( WIDTH * 88 / 328 )) $(( HEIGHT * 59 / 300 ))"
    # Idle once two pictures in a row agree (the first paint may still be under way).
    for _ in $(seq 20); do
        "$SCREENSHOT" "$ARTIFACTS/xvfb-picture-idle.png" $picture || { echo "FAIL: no screenshot"; kill $app; exit 1; }
        sleep 0.3
        "$SCREENSHOT" "$ARTIFACTS/xvfb-picture-now.png" $picture || { echo "FAIL: no screenshot"; kill $app; exit 1; }
        cmp -s "$ARTIFACTS/xvfb-picture-idle.png" "$ARTIFACTS/xvfb-picture-now.png" && break
    done
    "$SCREENSHOT" "$ARTIFACTS/xvfb-idle.png"
    # "Run Test" sits at 243,266 (78 x 29 dialog units).
    x=$(( WIDTH * (243 + 39) / 328 ))
    y=$(( HEIGHT * (266 + 14) / 300 ))
    xdotool mousemove --window "$window" "$x" "$y" click 1
    changed=no
    for _ in $(seq 20); do
        sleep 0.5
        "$SCREENSHOT" "$ARTIFACTS/xvfb-picture-now.png" $picture || { echo "FAIL: no screenshot"; kill $app; exit 1; }
        if ! cmp -s "$ARTIFACTS/xvfb-picture-idle.png" "$ARTIFACTS/xvfb-picture-now.png"; then changed=yes; break; fi
    done
    "$SCREENSHOT" "$ARTIFACTS/xvfb-running.png"
    if [ $changed = no ]; then
        echo "FAIL: clicking Run Test did not change the status picture"; kill $app; exit 1
    fi
    xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
    xdotool key --window "$window" Escape
    for _ in $(seq 300); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
    if kill -0 $app 2>/dev/null; then echo "FAIL: Escape did not end the program"; kill $app; exit 1; fi
    wait $app
    code=$?
    [ $code -eq 0 ] || { echo "FAIL: quintara exited with $code"; cat "$ARTIFACTS/xvfb-quintara.log"; exit 1; }
    echo "passed: screenshots in $ARTIFACTS"
'
