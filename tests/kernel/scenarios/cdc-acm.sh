# The kernel's ACM gadget function behind cdc_acm: a bench port served by it is ttyACM* on the
# host. cdc_acm reports CTS always on; the ACM function keeps the host's RTS and DTR to itself,
# so they never reach the bench.
startusb 4
startudev

# The loopback port COM4, a bridge, as ttyACM0: the data stages pass and the flow-control stage
# fails as it must for CTS stuck on, at "Clear RTS - CTS".
usbbench --acm COM4 || return
# The doctor prints cdc_acm's rows for the port: CTS is never reported (always on).
quintara-cli --doctor > /tmp/doctor-acm.out 2>&1
grep '^driver: ' /tmp/doctor-acm.out | sed 's/^/    /'
check doctor-cdc-acm-row grep -q "^driver: $(com COM4) .*cdc_acm: CTS: never reported" /tmp/doctor-acm.out
check acm-name test "$(tty COM4)" = ttyACM0
run loopback 1 "DUT Failed Flow Control Test Procedures" -- --dut "$(com COM4)" --loopback --report /tmp/loopback.json
data_stages_pass loopback
step_before_end loopback "Flow Control Test - Set RTS - CTS Test"

# The configuration check over usbfs while cdc_acm (and ftdi_sio) hold the bridges' interfaces:
# device requests pass. The ACM bridge's configuration carries an interface association and the
# CDC functional descriptors, which the bridge library's parser refuses, so it cannot be
# described. Its interfaces carry the build's IDs all the same: a bridge whose configuration
# memory the check cannot read, so the check fails, and the journal names each of its interfaces
# and says why. The FT232 bridge COM1 is still read, passes and is restarted; the ACM bridge,
# never opened, is not restarted.
ls /sys/bus/usb/drivers/cdc_acm/ > /tmp/cdc_acm.out
check cdc_acm-holds-interfaces grep -q ':1\.0$' /tmp/cdc_acm.out
bridgecheck > /tmp/bridgecheck.out
check config-check-fails test $? = 1
sed 's/^/    bridgecheck: /' /tmp/bridgecheck.out
check config-check-says-failed grep -qx failed /tmp/bridgecheck.out
check config-check-names-acm grep -q '"described":false,"passed":false,"failure":"its configuration could not be described: its configuration descriptor' /tmp/bridgecheck.out
check config-check-COM1-passed grep -q '"described":true,"passed":true' /tmp/bridgecheck.out
check config-check-read-COM1 has /tmp/usb-bench.log "COM1: SETUP c0 b5"
check config-check-not-read-COM4 sh -c '! grep -q "COM4: SETUP c0 b5" /tmp/usb-bench.log'
check COM1-restarted waitgone "/dev/$(tty COM1)" 10
check COM1-back waitfor "/dev/$(tty COM1)" 15
check acm-not-restarted test -e /dev/ttyACM0
udevadm settle --timeout=10

# A port held open while its device leaves comes back under another name (ttyACM1): here the
# runner's own DUT port, the ACM bridge unplugged and plugged in again in the middle of its first
# sequence. Named by its by-id link, the DUT is found again under its new name, and the second
# sequence runs on it as far as cdc_acm lets it.
failures_before_move=$failures
byid=$(byid ttyACM0)
check acm-by-id-link test -n "$byid"
gadget=$(gadget COM4)
controller=$(cat "$gadget/UDC")
quintara-cli --dut "$byid" --loopback --repeat 2 --report /tmp/moved.json > /tmp/moved.out 2>&1 &
cli=$!
# Unplugged after the stage's first rate, six rates before its end; the tty held open by an
# operator's terminal (as root, past the runner's lock) from just before.
kerneltool unplug-when /tmp/moved.out "Successfully Completed for 9600 Bauds" "$gadget/UDC" /dev/ttyACM0 20 \
  > /tmp/replug.out 2>&1 &
holder=$!
check replug-mid-stage waitout /tmp/replug.out "unplugged" 60
check replug-gone waitgone /dev/ttyACM0 10
sleep 1
echo "$controller" > "$gadget/UDC"
check returns-as-ttyACM1 waitfor /dev/ttyACM1 15
waitexit $cli 90
kill $holder 2>/dev/null
grep -v ' | ' /tmp/moved.out
kerneltool sequences /tmp/moved.json > /tmp/moved.sequences
cat /tmp/moved.sequences
# Each rate that failed, with the bytes it got: what ended each sequence.
grep -o '"baud":[0-9]*,"passed":false,"failure":"[^"]*","written":[0-9]*,"received":[0-9]*,"expected_hex":"[^"]*","received_hex":"[^"]*"' \
  /tmp/moved.json | sed 's/^/    rate: /'
grep -o '"number":[0-9]*,"started":"[^"]*","ended":"[^"]*"' /tmp/moved.json | sed 's/^/    sequence: /'
check moved-sequence-1-fails sh -c 'grep -q "^sequence 1: failed: DUT Failed .* Test Procedures$" /tmp/moved.out'
check moved-sequence-2-runs has /tmp/moved.out "sequence 2: failed: DUT Failed Flow Control Test Procedures"
check moved-sequence-2-on-COM98 grep -q '^2 failed dut=COM98 ' /tmp/moved.sequences

# What the bench had for the old host when the device left is lost with it, as on a device pulled
# out: 2400 bytes take 2.5 s around the loopback at 9600 baud, the device leaves 0.5 s into
# them, and the tty it comes back as gets nothing it did not ask for.
kerneltool send "$byid" 2400 10 > /tmp/send.out 2>&1 &
sender=$!
check replug-in-flight-sent waitout /tmp/send.out "sent 2400 bytes" 10
sleep 0.5
before=$(readlink -f "$byid")
echo "" > "$gadget/UDC"
check replug-in-flight-gone waitgone "$before" 10
sleep 1
echo "$controller" > "$gadget/UDC"
check replug-in-flight-back waitfor "$byid" 15
udevadm settle --timeout=10
waitexit $sender 10
kerneltool count "$byid" 1 > /tmp/count.out 2>&1
echo "    after the replug, unasked: $(cat /tmp/count.out)"
check replug-in-flight-dropped grep -qx "0 bytes" /tmp/count.out
grep -F 'COM4:' /tmp/usb-bench.log | grep -F -e 'has left' -e 'opened again' -e 'dropped' | tail -n 6 | sed 's/^/    bench: /'

if [ "$failures" -gt "$failures_before_move" ]; then
  # The daemon's side of the DUT from the unplug on: what its gadget tty carried, and when.
  grep -E 'COM4: ([A-Z]+|bind .*|unbind .*)$|COM4:   (ttyGS|no host|the host)' /tmp/usb-bench.log | sed 's/^/    bench: /'
  awk '/COM4:   the host has left/ { on = 1 } on && /COM4:/' /tmp/usb-bench.log | head -n 60 | sed 's/^/    bench: /'
fi
stopbench

# The DUT COM1 as ttyACM0 with an FT232 partner: the data stages pass both ways; the DUT's RTS
# never reaches the partner's CTS, so the flow-control stage fails at its first step.
usbbench --acm COM1 || return
run two-port 1 "DUT Failed Flow Control Test Procedures" -- --dut "$(com COM1)" --partner "$(com COM2)" --report /tmp/two-port.json
data_stages_pass two-port
step_before_end two-port "Device 2 STOP Bits Data Test Started..."
stopbench
