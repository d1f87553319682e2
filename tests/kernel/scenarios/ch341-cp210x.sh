# Linux's own ch341 and cp210x on chips that keep less than they are asked. quintara-usb-bench
# serves a bench port as a CH340 of chip version 0x27 (1a86:7523) or as a CP2101 (10c4:ea60):
# ch341 returns before it writes the line-control register of a chip below version 0x30, so the
# line stays 8N1 while termios reads back whatever was asked; cp210x forces 8 data bits and one
# stop bit on a CP2101 and says so in the termios it gives back.
startusb 4
startudev

# The daemon's log since the bench was last started, and the USB driver that holds a tty.
logfrom=0
benchlog() { tail -n +$((logfrom + 1)) /tmp/usb-bench.log; }
startbench() {
  logfrom=$(wc -l < /tmp/usb-bench.log 2>/dev/null || echo 0)
  usbbench "$@"
}
driverof() { basename "$(readlink -f "/sys/class/tty/$1/device/../driver")"; }
# framings PORT: each framing the daemon gave the bench port PORT, once each ("9615 8N1").
framings() { benchlog | sed -n "s/^usbbench [0-9.]* $1: SetState ([a-z ]*) \([0-9]*\) \([5-8][NOEMS][12.5]*\) .*/\1 \2/p" | sort -u; }
# only8N1 PORT: the daemon set the port's line, and to 8N1 every time. had PORT FRAMING: it set
# that rate and framing ("115385 8N1") or, given " 8E1" say, that framing at some rate.
only8N1() { f=$(framings "$1"); [ -n "$f" ] && ! echo "$f" | grep -qv ' 8N1$'; }
had() { case $2 in " "*) framings "$1" | grep -q "$2\$" ;; *) framings "$1" | grep -qx "$2" ;; esac; }
nolcr() { ! benchlog | grep -q "$1:   line control"; }

# A CH341 DUT in loopback mode, on the bench's loopback port COM4: its transmitter and receiver
# share the one framing the chip has, so every run's message comes back whole and the sequence
# passes, although not one of the data stages' framings reached the line.
startbench --ch341 COM4 || return
check ch341-loopback-driver test "$(driverof "$(tty COM4)")" = ch341
check ch341-loopback-id sh -c "quintara-cli --list-ports | grep -q '^$(com COM4)	.*	1a86:7523	'"
# With --wire-check the wire shows what read-back could not: the sequence's own ending stays
# "All Test has completed Successfully...", and the check after it fails at even parity, where
# the chip sent 10 bits a character.
run ch341-loopback 1 "wire check failed: *" -- --dut "$(com COM4)" --loopback --wire-check \
  --report /tmp/ch341-loopback.json
data_stages_pass ch341-loopback "Flow Control Test"
grep 'wire check' /tmp/ch341-loopback.out | sed 's/^/    /'
check ch341-loopback-dialog-passed has /tmp/ch341-loopback.out "All Test has completed Successfully..."
check ch341-wire-even-parity has /tmp/ch341-loopback.out \
  "sent 10 bits a character where 8 data bits, even parity, 1 stop bit needs 11"
framings COM4 | sed 's/^/    COM4 line: /'
# The rates reached the chip (ch341's prescaler and divisor: 115200 runs at 115385) ...
check ch341-rates-programmed had COM4 "115385 8N1"
check ch341-rate-9600 had COM4 "9615 8N1"
# ... and the framing never did: the bench's port was set to 8N1 every time, never anything else.
check ch341-line-stayed-8N1 only8N1 COM4
check ch341-lcr-never-written nolcr COM4
stopbench

# The same CH341 as DUT (COM1, a bridge on the bench, served as the CH340) against an FT232
# partner (COM2, ftdi_sio, whose line takes every framing): the 8-bit runs pass; at 7 data bits
# the partner takes the DUT's eighth data bit, always 0 for the message's characters, for its
# stop bit and keeps every character; at even parity it takes the DUT's stop bit for the parity
# bit and the next start bit for its stop bit, loses step, and the parity stage's second run
# fails, as on the virtual bench's dut-ignores-framing.
startbench --ch341 COM1 || return
check ch341-dut-driver test "$(driverof "$(tty COM1)")" = ch341
check ch341-partner-driver test "$(driverof "$(tty COM2)")" = ftdi_sio
run ch341-partner 1 "DUT Failed Data Parity Test Procedures" -- --dut "$(com COM1)" --partner "$(com COM2)" \
  --report /tmp/ch341-partner.json
kerneltool runs /tmp/ch341-partner.json > /tmp/ch341-partner.runs
sed 's/^/    run: /' /tmp/ch341-partner.runs
grep -o '"baud":[0-9]*,"passed":false,"failure":"[^"]*"' /tmp/ch341-partner.json | sed 's/^/    failed: /'
stages_pass ch341-partner "Baud Rate Test" "Data Bits Test"
check ch341-partner-fails-at-even-parity grep -q ' Data Parity Test/2: failed: ' /tmp/ch341-partner.runs
check ch341-partner-dut-stayed-8N1 only8N1 COM1
check ch341-partner-partner-followed had COM2 " 8E1"
# Read-back cannot tell: ch341 keeps in termios what it was asked, so the report has no finding
# of settings it refused.
check ch341-partner-read-back-agrees sh -c "! grep -q '\"settings_read_back\":\[{' /tmp/ch341-partner.json"
# The report says so instead: the DUT's parity is not shown on this adapter, by ch341's row (the
# line-control register of a chip below version 0x30 is never written).
check ch341-partner-parity-not-shown sh -c \
  "grep -o '\"evidence\":\[[^]]*' /tmp/ch341-partner.json | grep -q '\"role\":\"DUT\"[^}]*\"setting\":\"parity\"[^}]*\"proof\":\"not shown on this adapter\"[^}]*ch341'"
# The doctor, before any run, prints what each port's driver may ignore: ch341's framing on the
# DUT, ftdi_sio's rows on the partner.
quintara-cli --doctor > /tmp/doctor-ch341.out 2>&1
grep '^driver: ' /tmp/doctor-ch341.out | sed 's/^/    /'
check doctor-ch341-row grep -q "^driver: $(com COM1) .*ch341[^:]*: parity: may be accepted and not put on the wire" /tmp/doctor-ch341.out
check doctor-ftdi-row grep -q "^driver: $(com COM2) .*ftdi_sio: 5 data bits: " /tmp/doctor-ch341.out
stopbench

# A CP2101 DUT (COM1) against the FT232 partner: cp210x forces CS8 back into termios, so the
# program's read-back finds 8 data bits where it asked for 7 and the data-bits stage fails in its
# 7-bit run; the part never saw anything but 8 data bits.
startbench --cp210x COM1 || return
check cp210x-dut-driver test "$(driverof "$(tty COM1)")" = cp210x
check cp210x-dut-id sh -c "quintara-cli --list-ports | grep -q '^$(com COM1)	.*	10c4:ea60	'"
run cp210x-partner 1 "DUT Failed Data Bits Test Procedures" -- --dut "$(com COM1)" --partner "$(com COM2)" \
  --report /tmp/cp210x-partner.json
kerneltool runs /tmp/cp210x-partner.json > /tmp/cp210x-partner.runs
sed 's/^/    run: /' /tmp/cp210x-partner.runs
stages_pass cp210x-partner "Baud Rate Test"
check cp210x-8-bits-pass grep -q ' Data Bits Test/1: passed: ' /tmp/cp210x-partner.runs
check cp210x-7-bits-fail grep -q ' Data Bits Test/2: failed: ' /tmp/cp210x-partner.runs
grep -o '"settings_read_back":\[{[^]]*' /tmp/cp210x-partner.json > /tmp/cp210x-readback
sed 's/^/    /' /tmp/cp210x-readback
check cp210x-read-back-dut grep -q '"role":"DUT","asked":{[^}]*"data_bits":7' /tmp/cp210x-readback
check cp210x-read-back-8-bits grep -q '"read_back":{[^}]*"data_bits":8' /tmp/cp210x-readback
check cp210x-read-back-finding has /tmp/cp210x-readback 'not in force: 7 data bits (8 are in force)'
check cp210x-part-asked has /tmp/usb-bench.log "COM1: SETUP c0 ff wValue 370b"
check cp210x-line-only-8-bits only8N1 COM1
quintara-cli --doctor > /tmp/doctor-cp210x.out 2>&1
grep '^driver: ' /tmp/doctor-cp210x.out | sed 's/^/    /'
check doctor-cp210x-row grep -q "^driver: $(com COM1) .*cp210x[^:]*: data bits" /tmp/doctor-cp210x.out
stopbench
