# QEMU's emulated FT232 (a device model nobody here wrote) behind ftdi_sio, its far end answered
# by the host's runner as a loopback plug. QEMU's answer for the modem lines is CTS, DSR and DCD
# always on, and it stalls mark and space parity while termios says they hold.
loadmods
startudev
check ttyUSB0-appears waitfor /dev/ttyUSB0 20
byid=/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_FTQEMU01-if00-port0
check by-id-link test -e $byid

# The names and the fields udev gives.
quintara-cli --list-ports > /tmp/list.out 2>&1
cat /tmp/list.out
check list-ports-fields has /tmp/list.out "$(printf 'COM33\t/dev/ttyUSB0\t%s\t0403:6001\tQEMU\tQEMU USB SERIAL\tFTQEMU01\t-' $byid)"
udevadm info -q property -n /dev/ttyUSB0 > /tmp/udev.out
check udev-driver has /tmp/udev.out ID_USB_DRIVER=ftdi_sio
check udev-serial has /tmp/udev.out ID_SERIAL_SHORT=FTQEMU01

# A whole loopback run by the by-id name: every data stage passes, mark and space included,
# though the device refused them (a loopback plug cannot tell: both directions keep the framing
# the device kept); the flow-control stage finds CTS held on.
dmesg -c > /dev/null
run loopback 1 "DUT Failed Flow Control Test Procedures" -- --dut $byid --loopback --report /tmp/loopback.json
data_stages_pass loopback
step_before_end loopback "Flow Control Test - Set RTS - CTS Test"
dmesg > /tmp/dmesg.out
check device-refused-mark-space has /tmp/dmesg.out "ftdi_set_termios FAILED to set databits/stopbits/parity"

# Hot removal during a run, in the first of two sequences: that run fails with its stage's own
# text at once; the runner waits for COM33 to come back, which the lists learn from udev's
# notices of the removal and the arrival, and the second sequence runs on the device plugged in
# again, as far as this device lets it.
log "hot removal during a run"
quintara-cli --dut COM33 --loopback --repeat 2 > /tmp/removed.out 2>&1 &
cli=$!
check removed-mid-stage waitout /tmp/removed.out "Successfully Completed for 19200 Bauds" 60
hostcmd device_del ft232
check removed-gone waitgone /dev/ttyUSB0 10
sleep 3
hostcmd device_add usb-serial,chardev=ft232,id=ft232,bus=xhci.0,port=1,serial=FTQEMU01
check returns-as-ttyUSB0 waitfor /dev/ttyUSB0 10
waitexit $cli 60; rc=$?
cut -c 95- /tmp/removed.out | uniq
check removed-run-fails test "$rc" = 1
check removed-sequence-fails sh -c 'grep -q "^sequence 1: failed: DUT Failed .* Test Procedures$" /tmp/removed.out'
check waits-for-the-port has /tmp/removed.out "waiting up to 30 s for COM33 to come back"
check next-sequence-runs has /tmp/removed.out "sequence 2: failed: DUT Failed Flow Control Test Procedures"
udevadm settle --timeout=10
check returns-as-COM33 sh -c 'quintara-cli --list-ports | grep -q "^COM33	/dev/ttyUSB0	"'
