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

# A port held open across the bridge's restart comes back under another name.
waitfor /dev/ttyACM0 15
kerneltool hold /dev/ttyACM0 15 &
holder=$!
sleep 0.5
check config-check-with-port-held bridgecheck
check returns-as-ttyACM1 waitfor /dev/ttyACM1 15
udevadm settle --timeout=10
quintara-cli --list-ports
kill $holder 2>/dev/null
stopbench
