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

export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
# A listing of test cases is read line by line; the Windows C library ends its lines with CR LF.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then
    set +o errexit
    wine "$@" | tr -d '\r'
    exit "${PIPESTATUS[0]}"
  fi
done
exec wine "$@"
