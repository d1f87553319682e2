#!/usr/bin/env python3
"""The wire check's figures on a virtual bench: how long it adds to a sequence, and how far its
measurements spread over repeated runs against the margin between the nearest framings (one bit
a character, judged at half a bit) and rates (2 %).

    benchmarks/wire_check_spread.py build/default/cli/quintara-cli [--runs 20] [--bench FILE]

Figures, not pass or fail: it prints them and exits 0 when every run ended.
"""
import argparse
import json
import statistics
import subprocess
from datetime import datetime


def when(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--bench", default="")
    parser.add_argument("--loopback", action="store_true")
    args = parser.parse_args()

    command = [args.cli, "--virtual-bench"] + ([args.bench] if args.bench else []) + ["--wire-check", "--events"]
    if args.loopback:
        command.append("--loopback")
    added, sequences = [], []
    blocks = {}  # name -> list of (measured, spread, expected, framing)
    for run in range(args.runs):
        out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=False)
        events = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
        at = {e["event"]: when(e["at"]) for e in events}
        added.append((at["wire_check_ended"] - at["wire_check_started"]).total_seconds())
        sequences.append((at["wire_check_started"] - at["sequence_started"]).total_seconds())
        for e in events:
            if e["event"] != "wire_measured" or not e["measurable"]:
                continue
            framing = e["kind"] == "framing"
            asked = e["asked"]
            if framing:
                expected = 1 + asked["data_bits"] + (0 if asked["parity"] == "none" else 1) + asked["stop_bits"]
                measured = e["bits_per_character"]
            else:
                expected = asked["baud"]
                measured = e["baud"]
            blocks.setdefault(e["name"], []).append((measured, e["spread"], expected, framing))
        print(f"run {run + 1}: exit {out.returncode}, wire check {added[-1]:.2f} s", flush=True)

    print(f"\ncommand: {' '.join(command)}")
    print(f"sequence before the wire check: median {statistics.median(sequences):.2f} s")
    print(f"wire check adds: median {statistics.median(added):.2f} s, min {min(added):.2f}, max {max(added):.2f} "
          f"over {len(added)} runs")
    worst_framing = worst_rate = 0.0
    for name, values in blocks.items():
        measured = [v[0] for v in values]
        expected, framing = values[0][2], values[0][3]
        deviation = max(abs(m - expected) for m in measured)
        spread = max(v[1] for v in values)
        stdev = statistics.pstdev(measured)
        if framing:
            worst_framing = max(worst_framing, deviation + spread)
            print(f"{name}: {min(measured):.4f} .. {max(measured):.4f} bits (sd {stdev:.5f}), "
                  f"largest ± {spread:.3f}; expected {expected:g}")
        else:
            worst_rate = max(worst_rate, (deviation + spread) / expected)
            print(f"{name}: {min(measured):.1f} .. {max(measured):.1f} baud (sd {stdev:.2f}), largest ± {spread:.3f}")
    print(f"\nframings: worst |measured - asked| + spread = {worst_framing:.4f} bits; "
          f"the nearest framings are 1 bit apart, judged at 0.5: margin {0.5 - worst_framing:.4f} bits")
    print(f"rates: worst (|measured - asked| + spread) / asked = {worst_rate * 100:.4f} %; tolerance 2 %, "
          f"the nearest rates (56000, 57600) 2.86 % apart")


if __name__ == "__main__":
    main()
