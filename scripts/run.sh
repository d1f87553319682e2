#!/usr/bin/env bash
# Sets everything up and runs the main job: the whole test sequence on the built-in virtual
# bench, shown in the terminal. Extra arguments go to quintara-cli (e.g. --y-cable, --loopback,
# or --virtual-bench benches/no-wire.json).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ] || ! command -v cmake >/dev/null; then scripts/install-deps.sh; fi
cmake --preset default >/dev/null
cmake --build --preset default --target quintara-cli
if [ $# -eq 0 ]; then set -- --virtual-bench; fi
exec build/default/cli/quintara-cli "$@"
