# The default bench behind the kernel's ftdi_sio: every bench port is a USB device on dummy_hcd
# (quintara-usb-bench), so quintara-cli runs on termios, udev and libusb over usbfs. COM1 and COM4
# are bridges with the build's IDs, COM2 and COM3 plain FT232 cables.
startusb 4
startudev
usbbench || return
dut=$(tty COM1)
byid=$(byid "$dut")
check by-id-link test -n "$byid"

# What the lists show is what udev gives.
quintara-cli --list-ports > /tmp/list.out 2>&1
cat /tmp/list.out
check list-ports-fields has /tmp/list.out \
  "$(printf '%s\t/dev/%s\t%s\t%s:%s\tHalvern\tVirtual UART Bridge\tSIM1001\t-' "$(com COM1)" "$dut" "$byid" "$BRIDGE_VID" "$BRIDGE_PID")"
check list-ports-cable sh -c "grep -q '^$(com COM2)	/dev/$(tty COM2)	.*	0403:6001	' /tmp/list.out"
devnum() { cat "$(readlink -f "/sys/class/tty/$1/device")/../../devnum"; }
before=$(devnum "$dut")

# Two whole sequences, the DUT named by its by-id link: the configuration check reads both
# bridges' blocks through usbfs and restarts them; they leave the bus and come back with new
# device numbers, the lists follow through udev's notices, and the second sequence passes too.
run default 0 "2 sequences: 2 passed, 0 failed" -- --dut "$byid" --partner "$(com COM2)" \
  --y-cable-port "$(com COM3)" --y-cable --config-memory --repeat 2 --report /tmp/default.json
data_stages_pass default "Flow Control Test" "Y-Connection Test" "Device Memory Configuration Test"
check block-read-over-usb has /tmp/usb-bench.log "SETUP c0 b5"
check back-after-restart waitfor "/dev/$dut" 10
check re-enumerated test "$(devnum "$dut")" != "$before"

# Loopback mode on the bench's loopback port, a bridge too.
run loopback 0 "All Test has completed Successfully..." -- --dut "$(com COM4)" --loopback
stopbench
