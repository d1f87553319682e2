#!/usr/bin/env bash
# Runs a Windows program under wine in a prefix made by scripts/wine-prefix.sh, making it first
# when it is not there: the emulator of the Windows build (cmake/mingw-w64.cmake), through which
# ctest starts the tests and lists their cases. The exit code is the program's.
#   scripts/wine-run.sh [--prefix=DIR] PROGRAM.exe [ARGUMENTS...]   (no --prefix: $WINEPREFIX)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=${WINEPREFIX:-}
if [[ ${1:-} == --prefix=* ]]; then
  prefix=${1#--prefix=}
  shift
fi
[ -n "$prefix" ] || { echo "wine-run.sh: no prefix (--prefix=DIR or WINEPREFIX)" >&2; exit 2; }
command -v wine >/dev/null || { echo "wine-run.sh: wine is not installed (scripts/install-deps.sh)" >&2; exit 127; }

mkdir -p "$(dirname "$prefix")"
prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")  # wine takes only an absolute path
if [ ! -e "$prefix/.quintara-ready" ]; then
  # ctest runs tests side by side: the first one makes the prefix, the others wait for it.
  (
    flock 9
    [ -e "$prefix/.quintara-ready" ] || "$here/wine-prefix.sh" "$prefix" >&2
  ) 9>"$prefix.lock"
fi

# Wine's own error channel is on (its other channels off): its lines are kept apart from the
# program's output and shown only when the program fails.
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all,err+all} WINEDLLOVERRIDES="mscoree,mshtml="
# The server that wine starts by itself is Debian's /usr/lib/wine/wineserver (the script that
# /usr/bin/wineserver is too), `wineserver64 -p0`: it shuts down the moment the prefix's last
# program ends and drops a program whose connection waits in its socket's queue at that moment:
# "wine client error:0: recvmsg: Connection reset by peer", before the program's main()
# (docs/reliability.md). With ctest's tests side by side the count of running programs touches
# zero now and then, so the prefix's server is started here, to end a minute after its last
# program, when none is running; when one is (scripts/test.sh starts one for the whole run), this
# one ends at once. Its standard output goes nowhere (a reader of a pipe, ctest, would wait for
# it), its standard error to the prefix's server log, which scripts/test.sh's server writes too:
# the server says why it ended a program only there ("Protocol error: process 0104: ..."), and
# the program ends with status 1 without a word from its own wine.
server_log=$prefix.server.log
wineserver -p60 </dev/null >/dev/null 2>>"$server_log" || true
listing=false
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && listing=true
done
# On a terminal the program's output goes straight to it.
if ! $listing && [ -t 1 ] && [ -t 2 ]; then exec wine "$@"; fi

# The wine that finds the prefix's server not running starts it and the prefix's services
# (services.exe, winedevice.exe, plugplay.exe...), and they keep its standard output and error
# open for as long as they run: while other programs use the prefix, that is long after the
# program has ended, and a reader of a pipe (ctest) waits for them: in the run of 2026-12-17 the
# first test of a fresh prefix timed out at 300 s after its program had written its last line (it
# takes 30 s). So the program writes into files, and they are passed on once it has ended.
out=$(mktemp) err=$(mktemp) program_err=$(mktemp) wine_err=$(mktemp)
trap 'rm -f "$out" "$err" "$program_err" "$wine_err"' EXIT
set +o errexit
log_before=$(stat -c %s "$server_log" 2>/dev/null || echo 0)
started=$(date +%s%N)
wine "$@" >"$out" 2>"$err"
status=$?
ended=$(date +%s%N)
set -o errexit
if $listing; then
  # A listing of test cases is read line by line; the Windows C library ends its lines with CR LF.
  tr -d '\r' <"$out"
else
  cat "$out"
fi
# Wine's debug lines ("0044:err:winediag:nodrv_CreateWindow ...") from the program's own: some
# tests compare what a program writes on its standard error, and the prefix's services, started
# by the first program of a fresh prefix, write theirs into that program's.
wine_line='^[0-9a-f]{4}:(err|warn|fixme|trace):'
grep -avE "$wine_line" "$err" >"$program_err" || true
grep -aE "$wine_line" "$err" >"$wine_err" || true
cat "$program_err" >&2
if [ "$status" -ne 0 ] && [ -s "$wine_err" ]; then
  head -c 16384 "$wine_err" | sed 's/^/wine-run.sh: wine: /' >&2
fi
# Now and then a test ends in well under a second with status 1 and not a byte from the program
# (docs/reliability.md): say so, with the status, how long wine ran, whether the prefix's server
# is still up and what the server said meanwhile, so that the next one can be traced.
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$program_err" ]; then
  server=none
  for pid in $(pgrep -x wineserver64 2>/dev/null); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
      server="pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    fi
  done
  echo "wine-run.sh: wine ended with status $status and no output from the program," \
    "after $(((ended - started) / 1000000)) ms; the prefix's server: $server" >&2
  # What the server wrote while the program ran (other programs' lines among them, if any).
  if [ -s "$server_log" ]; then
    tail -c +"$((log_before + 1))" "$server_log" | head -c 4096 | sed 's/^/wine-run.sh: server: /' >&2
  fi
fi
exit "$status"
