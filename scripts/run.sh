#!/usr/bin/env bash
# Sets everything up and runs the main job on the built-in virtual bench: the GUI when there is
# a display (and Qt was found), quintara-cli in the terminal otherwise. Extra arguments go to
# the program (e.g. --virtual-bench benches/no-wire.json; quintara-cli also takes --y-cable,
# --loopback and the rest of its options, which select the terminal runner).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ] || ! command -v cmake >/dev/null; then scripts/install-deps.sh; fi
cmake --preset default >/dev/null
gui=build/default/gui/quintara
wantGui=false
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  wantGui=true
  for arg in "$@"; do [ "$arg" = --virtual-bench ] || [ "${arg#--}" = "$arg" ] || wantGui=false; done
fi
# The GUI's folder is configured only where Qt was found.
if $wantGui && [ -d build/default/gui ]; then
  cmake --build --preset default --target quintara
  if [ $# -eq 0 ]; then set -- --virtual-bench; fi
  exec "$gui" "$@"
fi
cmake --build --preset default --target quintara-cli
if [ $# -eq 0 ]; then set -- --virtual-bench; fi
exec build/default/cli/quintara-cli "$@"
