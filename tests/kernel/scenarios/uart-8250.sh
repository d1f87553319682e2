# The 8250 UART driver on QEMU's 16550s. ttyS1 (COM2) and ttyS2 (COM3) are joined by the host's
# runner through QEMU's socket backend: data only, no modem lines, so QEMU reports CTS, DSR and
# DCD held on and RI off. ttyS3 (COM4) is put in the UART's internal loop.
startudev

# The internal loop is set by a helper that closes the port again; the driver keeps it, and the
# program opens the port with nothing else holding it.
check loop-set kerneltool loop /dev/ttyS3
check loop-kept-after-close sh -c 'kerneltool lines /dev/ttyS3 | grep -q loop'
run loopback 0 "All Test has completed Successfully..." -- --dut COM4 --loopback --report /tmp/loopback.json
data_stages_pass loopback "Flow Control Test"
# The loop ties RI to OUT1 and DCD to OUT2, not to RTS and DTR as a Y cable does: the Y check fails
# at its first step.
run loopback-y-cable 1 "DUT Failed Y-Connection Test Procedures" -- --dut COM4 --loopback --y-cable

# Two UARTs: every data stage's settings are set, kept and read back by the real driver; the
# flow-control stage then finds CTS held on.
run pair 1 "DUT Failed Flow Control Test Procedures" -- --dut COM2 --partner COM3 --report /tmp/pair.json
data_stages_pass pair
step_before_end pair "Flow Control Test - Set RTS - CTS Test"
