#!/usr/bin/env bash
# Sets everything up and runs all the tests: the default build and its Debian package
# (scripts/package-check.sh: lintian, then dpkg -i and a run in a clean root), then the unit and
# bench tests under AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded ones under
# ThreadSanitizer, then the Windows build's tests under wine (in a fresh prefix), then a bounded
# run of every fuzzer on its seed corpus. The waits of the runs are real time, so ctest runs the
# cases side by side. Arguments choose the presets (e.g. `scripts/test.sh default`); `fuzz`
# among them runs scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ] || ! command -v cmake >/dev/null; then scripts/install-deps.sh; fi

# The cores this process may run on (nproc counts those of its CPU affinity, as taskset sets it),
# as ctest's resource file: a test that keeps a core busy the whole time (a QEMU boot) takes one.
mkdir -p build
cores=$(nproc)
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}]}]}\n' "$cores" \
  > build/ctest-resources.json
echo "cores: $cores"

presets=("${@:-default asan tsan windows fuzz}")
# shellcheck disable=SC2206
presets=(${presets[*]})
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  if [ "$preset" = fuzz ]; then
    scripts/fuzz.sh
    continue
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  if [ "$preset" = windows ]; then
    # A fresh prefix for the tests; the serial tests' own prefixes are made again when used.
    scripts/wine-prefix.sh build/windows/wine-prefix
    rm -rf build/windows/wine-prefix-*
    # The prefix's server runs from before the first test to after the last, and ends with the
    # run whichever way it ends: a server that ends when the prefix's last program ends drops a
    # program that is starting at that moment (scripts/wine-run.sh).
    # Its standard error is the log in which it says why it ended a program (scripts/wine-run.sh),
    # shown when the run ends if it says anything.
    server_prefix=$PWD/build/windows/wine-prefix
    end_server() {
      WINEPREFIX=$server_prefix wineserver -k 2>/dev/null || true
      if [ -s "$server_prefix.server.log" ]; then
        echo "the prefix's wine server said:"
        head -c 65536 "$server_prefix.server.log"
      fi
    }
    trap end_server EXIT
    : >"$server_prefix.server.log"
    WINEPREFIX=$server_prefix wineserver -p </dev/null >/dev/null 2>>"$server_prefix.server.log"
  fi
  ctest --preset "$preset" --resource-spec-file "$PWD/build/ctest-resources.json"
  if [ "$preset" = windows ]; then
    end_server
    trap - EXIT
  fi
  if [ "$preset" = default ]; then
    scripts/package-check.sh
  fi
done
