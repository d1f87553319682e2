#!/bin/bash
# Runs COMMAND on a virtual X server of its own and ends the server after it; the exit code is
# COMMAND's. Xvfb chooses a free display itself (-displayfd), so that runs side by side, in one
# ctest or in two checkouts, never meet on one: xvfb-run -a looks for a free number and then starts
# the server, and two runs that look at once both take :99; the second's server does not start,
# and its program, with the first's display but its own cookie, "could not connect to display".
# Only a client with the cookie, which is written to a file of this run's own, may connect.
#   with-xvfb.sh WIDTHxHEIGHTxDEPTH COMMAND [ARGUMENTS...]
set -u
screen=$1
shift
for tool in Xvfb xauth mcookie; do
    command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
dir=$(mktemp -d)
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
cookie=$(mcookie)
# The server takes every cookie of its -auth file, whatever display it is written for; a client
# looks for its own display's, written once the server has said which display it has.
touch "$dir/server" "$dir/client"
xauth -q -f "$dir/server" add :0 MIT-MAGIC-COOKIE-1 "$cookie"
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -auth "$dir/server" 3> "$dir/display" \
    > "$dir/xvfb.log" 2>&1 &
server=$!
display=
read -r -t 30 display < "$dir/display"
if [ -z "$display" ]; then
    echo "FAIL: the virtual X server did not start"
    cat "$dir/xvfb.log"
    exit 1
fi
export DISPLAY=:$display XAUTHORITY=$dir/client
xauth -q add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"
"$@"
