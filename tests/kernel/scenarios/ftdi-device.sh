# Device faults behind the kernel's ftdi_sio: a bad configuration block, the DUT pulled out in
# the middle of a stage, and bridges that hang on a request.
startusb 4
startudev

usbbench --bench /benches/config-bad-checksum.json || return
run config-bad-checksum 1 "Device Configuration Checksum Error ...." -- --dut "$(com COM1)" --partner "$(com COM2)" --config-memory
stopbench

# The bench's own unplug fault: the bench pulls the DUT out at its third write, and the daemon
# takes its gadget off the bus and brings it back when the bench does.
usbbench --bench /benches/dut-unplugged-mid-run.json || return
run bench-unplug 1 "2 sequences: 1 passed, 1 failed (sequence 1)" -- --dut "$(com COM1)" --partner "$(com COM2)" --repeat 2
check bench-unplug-third-rate has /tmp/bench-unplug.out "sequence 1: failed: DUT Failed Baud Rate Test Procedures"
check bench-unplug-waits has /tmp/bench-unplug.out "waiting up to 30 s for $(com COM1) to come back"
stopbench

# The DUT unplugged during a stage: its gadget unbound from the controller in the middle of the
# first sequence and bound again 3 s later. That sequence fails at once with its stage's text;
# the runner waits for COM33 to come back and the second sequence passes.
usbbench || return
gadget=$(gadget COM1)
controller=$(cat "$gadget/UDC")
quintara-cli --dut "$(com COM1)" --partner "$(com COM2)" --repeat 2 > /tmp/unplugged.out 2>&1 &
cli=$!
# Taken off the bus after the Baud Rate stage's first rate, six rates before its end.
kerneltool unplug-when /tmp/unplugged.out "Successfully Completed for 9600 Bauds" "$gadget/UDC" > /tmp/unplug.out 2>&1 &
check unplugged-mid-stage waitout /tmp/unplug.out "unplugged" 60
log "unplugged COM1 ($controller)"
check unplugged-gone waitgone "/dev/$(tty COM1)" 10
sleep 3
echo "$controller" > "$gadget/UDC"
check unplugged-back waitfor "/dev/$(tty COM1)" 15
waitexit $cli 90; rc=$?
grep -v ' | ' /tmp/unplugged.out
check unplugged-exit test "$rc" = 1
check unplugged-sequence-1-fails sh -c 'grep -q "^sequence 1: failed: DUT Failed .* Test Procedures$" /tmp/unplugged.out'
check unplugged-waits has /tmp/unplugged.out "waiting up to 30 s for $(com COM1) to come back"
check unplugged-sequence-2-passes has /tmp/unplugged.out "sequence 2: passed: All Test has completed Successfully..."
stopbench

# Bridges that take the block read and answer nothing for 90 s, as hung devices do: each request's
# time-out ends it (the USB layer cancels the transfer), and the check fails instead of hanging.
usbbench --unanswered b5 || return
t0=$(uptime_s)
timeout 60 bridgecheck
rc=$?
log "bridgecheck ended with $rc after $(echo "$(uptime_s) $t0" | awk '{printf "%.1f", $1 - $2}') s"
check unanswered-block-read-fails test "$rc" = 1
check unanswered-block-read-taken has /tmp/usb-bench.log "left unanswered"
stopbench
