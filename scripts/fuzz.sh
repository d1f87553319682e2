#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset, clang) and runs each for a bounded time on
# its seed corpus in tests/fuzz/corpus. FUZZ_SECONDS sets the time per target (default 15).
# New inputs go to a scratch folder, so the corpus in the repository stays as it is; a finding
# stops the script with the crashing input saved beside the target's output.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-15}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for name in configuration strings header instance_id rcscript bench dos_devices cli_options; do
  mkdir -p "$scratch/$name" "build/fuzz/findings/$name"
  echo "--- fuzzing $name for ${seconds}s"
  status=0
  build/fuzz/tests/fuzz/${name}_fuzz -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$name/" "$scratch/$name" "tests/fuzz/corpus/$name" \
    > "$scratch/$name.log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|==[0-9]+==ERROR|SUMMARY)' "$scratch/$name.log" || true
  if [ "$status" -ne 0 ]; then
    tail -40 "$scratch/$name.log"
    echo "fuzzing $name found a fault (exit $status); the input is in build/fuzz/findings/$name/"
    exit 1
  fi
done
