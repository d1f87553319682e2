# Fault benches behind the kernel's ftdi_sio: each bench file's ports made USB devices in turn,
# and the sequence ends with the text the fault gives on the virtual bench.
startusb 4
startudev

# fault BENCH LAST-LINE STEP-BEFORE-END [ARGS...]: STEP-BEFORE-END may be empty.
fault() {
  bench=$1 last=$2 step=$3; shift 3
  usbbench --bench "/benches/$bench.json" || return
  run "$bench" 1 "$last" -- --dut "$(com COM1)" --partner "$(com COM2)" "$@"
  [ -z "$step" ] || step_before_end "$bench" "$step"
  stopbench
}
fault no-wire "DUT Failed Baud Rate Test Procedures" "BAUD RATE Test has Started..."
fault zero-byte-missing "DUT Failed Baud Rate Test Procedures" "BAUD RATE Test has Started..."
fault partner-wrong-framing "DUT Failed Baud Rate Test Procedures" ""
fault dtr-dsr-missing "DUT Failed Flow Control Test Procedures" "Flow Control Test - Clear RTS - CTS Test"
fault cts-stuck-on "DUT Failed Flow Control Test Procedures" "Flow Control Test - Set RTS - CTS Test"
