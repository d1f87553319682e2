#!/bin/bash
# The real program under a virtual X server: quintara --virtual-bench starts, "Run Test" is
# clicked with xdotool, and the screen is taken before and after the click (both saved). The
# click must change what the dialog shows, and Escape must end the program with exit code 0.
# Exit 77 (skipped) when xvfb-run or xdotool is missing.
set -u
quintara=$1
screenshot=$2
artifacts=$3
for tool in xvfb-run xdotool xauth; do
    if ! command -v "$tool" > /dev/null; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
mkdir -p "$artifacts"
export QUINTARA=$quintara SCREENSHOT=$screenshot ARTIFACTS=$artifacts
exec xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -u
    unset QT_QPA_PLATFORM
    "$QUINTARA" --virtual-bench > "$ARTIFACTS/xvfb-quintara.log" 2>&1 &
    app=$!
    window=""
    for _ in $(seq 100); do
        window=$(xdotool search --onlyvisible --name "Halvern Serial Port Test Utility" 2>/dev/null | head -1)
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "FAIL: the dialog window did not appear"; kill $app; cat "$ARTIFACTS/xvfb-quintara.log"; exit 1
    fi
    sleep 0.5
    "$SCREENSHOT" "$ARTIFACTS/xvfb-idle.png" || { echo "FAIL: no screenshot"; kill $app; exit 1; }
    eval "$(xdotool getwindowgeometry --shell "$window")"
    # "Run Test" sits at 243,266 (78 x 29) of the 328 x 300 dialog units of the client area.
    x=$(( WIDTH * (243 + 39) / 328 ))
    y=$(( HEIGHT * (266 + 14) / 300 ))
    xdotool mousemove --window "$window" "$x" "$y" click 1
    sleep 1.5
    "$SCREENSHOT" "$ARTIFACTS/xvfb-running.png" || { echo "FAIL: no screenshot"; kill $app; exit 1; }
    if cmp -s "$ARTIFACTS/xvfb-idle.png" "$ARTIFACTS/xvfb-running.png"; then
        echo "FAIL: clicking Run Test changed nothing on the screen"; kill $app; exit 1
    fi
    xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
    xdotool key --window "$window" Escape
    for _ in $(seq 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
    if kill -0 $app 2>/dev/null; then echo "FAIL: Escape did not end the program"; kill $app; exit 1; fi
    wait $app
    code=$?
    [ $code -eq 0 ] || { echo "FAIL: quintara exited with $code"; cat "$ARTIFACTS/xvfb-quintara.log"; exit 1; }
    echo "passed: screenshots in $ARTIFACTS"
'
