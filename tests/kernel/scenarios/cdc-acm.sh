# The kernel's ACM gadget function behind cdc_acm: the default bench's DUT COM1 is a bridge whose
# UART the host sees as ttyACM0, its partner COM2 a plain FT232 cable behind ftdi_sio.
startusb 4
startudev
usbbench --acm COM1 || return
acm=$(tty COM1)
check acm-name test "$acm" = ttyACM0

# cdc_acm reports CTS always on: the data stages pass and the flow-control stage fails as it
# must for CTS stuck on, at "Clear RTS - CTS".
run acm 1 "DUT Failed Flow Control Test Procedures" -- --dut "$(com COM1)" --partner "$(com COM2)" --report /tmp/acm.json
stages_pass acm "Baud Rate Test" "Data Bits Test" "Data Parity Test" "STOP Bits Variation Test"
step_before_end acm "Flow Control Test - Set RTS - CTS Test"

# The configuration check over usbfs, while cdc_acm holds the bridge's interfaces.
ls /sys/bus/usb/drivers/cdc_acm/ > /tmp/cdc_acm.out
check cdc_acm-holds-interfaces grep -q ':1\.0$' /tmp/cdc_acm.out
check config-check-passes bridgecheck

# A port held open across the bridge's restart comes back under another name (ttyACM1): here the
# runner's own DUT port, in the middle of its first sequence. Named by its by-id link, the DUT is
# found again under its new name, and the second sequence runs on it as far as cdc_acm lets it.
waitfor /dev/ttyACM0 15
byid=
for link in /dev/serial/by-id/*; do
  [ "$(readlink -f "$link")" = /dev/ttyACM0 ] && byid=$link
done
check acm-by-id-link test -n "$byid"
quintara-cli --dut "$byid" --partner "$(com COM2)" --repeat 2 --report /tmp/moved.json > /tmp/moved.out 2>&1 &
cli=$!
check restart-mid-stage waitout /tmp/moved.out "Successfully Completed for 19200 Bauds" 60
check config-check-mid-run bridgecheck
check returns-as-ttyACM1 waitfor /dev/ttyACM1 15
n=0; while kill -0 $cli 2>/dev/null && [ $n -lt 900 ]; do sleep 0.1; n=$((n + 1)); done
wait $cli
grep -v ' | ' /tmp/moved.out
check moved-sequence-1-fails sh -c 'grep -q "^sequence 1: failed: DUT Failed .* Test Procedures$" /tmp/moved.out'
check moved-sequence-2-runs has /tmp/moved.out "sequence 2: failed: DUT Failed Flow Control Test Procedures"
kerneltool sequences /tmp/moved.json > /tmp/moved.sequences
cat /tmp/moved.sequences
check moved-sequence-2-on-COM98 grep -q '^2 failed dut=COM98 ' /tmp/moved.sequences
stopbench
