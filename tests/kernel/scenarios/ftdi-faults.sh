# Fault benches behind the kernel's ftdi_sio: each bench file's ports made USB devices in turn,
# and the sequence ends with the text the fault gives on the virtual bench; then a DUT that is
# plugged in after the runner has started.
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

# A DUT that is not there when the runner starts: without --wait-for-ports the station is not ready
# (exit 3, nothing tested) and the doctor's finding says so; with it the runner waits, the DUT is
# plugged in 3 s later, and the sequence passes on it.
usbbench || return
gadget=$(gadget COM1)
controller=$(cat "$gadget/UDC")
dut=$(tty COM1)
echo "" > "$gadget/UDC"
check late-dut-away waitgone "/dev/$dut" 10
udevadm settle --timeout=10
run late-dut-absent 3 "  fix: plug the DUT in, or name a port that is there (quintara-cli --list-ports shows them)" \
  -- --dut "$(com COM1)" --partner "$(com COM2)"
check late-dut-absent-finding has /tmp/late-dut-absent.out "quintara-cli: DUT $(com COM1) (/dev/$dut) is not present"
log "run late-dut: quintara-cli --dut $(com COM1) --partner $(com COM2) --wait-for-ports"
quintara-cli --dut "$(com COM1)" --partner "$(com COM2)" --wait-for-ports > /tmp/late-dut.out 2>&1 &
cli=$!
check late-dut-waits waitout /tmp/late-dut.out "waiting up to 30 s for DUT $(com COM1) to arrive" 20
sleep 3  # the operator plugs the DUT in 3 s after the runner has begun to wait for it
echo "$controller" > "$gadget/UDC"
check late-dut-arrives waitfor "/dev/$dut" 15
waitexit $cli 120; rc=$?
grep -v ' | ' /tmp/late-dut.out
check late-dut-passes test "$rc" = 0
check late-dut-passes-whole has /tmp/late-dut.out "All Test has completed Successfully..."
stopbench
