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
fault config-bad-checksum "Device Configuration Checksum Error ...." "" --config-memory

# The DUT unplugged during a stage: its gadget unbound from the controller in the middle of the
# first sequence and bound again 3 s later. That sequence fails at once with its stage's text;
# the runner waits for COM33 to come back and the second sequence passes.
usbbench || return
gadget=$(awk '$1 == "COM1" { print $3 }' /tmp/usb-bench.ready)
controller=$(cat "$gadget/UDC")
quintara-cli --dut "$(com COM1)" --partner "$(com COM2)" --repeat 2 > /tmp/unplugged.out 2>&1 &
cli=$!
check unplugged-mid-stage waitout /tmp/unplugged.out "Successfully Completed for 19200 Bauds" 60
log "unplugging COM1 ($controller)"
echo "" > "$gadget/UDC"
check unplugged-gone waitgone "/dev/$(tty COM1)" 10
sleep 3
echo "$controller" > "$gadget/UDC"
check unplugged-back waitfor "/dev/$(tty COM1)" 15
n=0; while kill -0 $cli 2>/dev/null && [ $n -lt 900 ]; do sleep 0.1; n=$((n + 1)); done
wait $cli; rc=$?
grep -v ' | ' /tmp/unplugged.out
check unplugged-exit test "$rc" = 1
check unplugged-sequence-1-fails sh -c 'grep -q "^sequence 1: failed: DUT Failed .* Test Procedures$" /tmp/unplugged.out'
check unplugged-waits has /tmp/unplugged.out "waiting up to 30 s for $(com COM1) to come back"
check unplugged-sequence-2-passes has /tmp/unplugged.out "sequence 2: passed: All Test has completed Successfully..."
stopbench

# A bridge that takes the block read and never answers it, as a hung device does: the request's
# time-out ends it (the USB layer cancels the transfer), and the check fails instead of hanging.
usbbench --unanswered b5 || return
t0=$(uptime_s)
timeout 120 bridgecheck
rc=$?
log "bridgecheck ended with $rc after $(echo "$(uptime_s) $t0" | awk '{printf "%.1f", $1 - $2}') s"
check unanswered-block-read-fails test "$rc" = 1
check unanswered-block-read-taken has /tmp/usb-bench.log "left unanswered"
stopbench
