# The default bench behind the kernel's ftdi_sio: every bench port is a USB device on dummy_hcd
# (quintara-usb-bench), so quintara-cli runs on termios, udev and libusb over usbfs. COM1 and COM4
# are bridges with the build's IDs, COM2 and COM3 plain FT232 cables.
startusb 4
startudev
usbbench || return
dut=$(tty COM1)
byid=$(byid "$dut")
byid4=$(byid "$(tty COM4)")
check by-id-link test -n "$byid"
check by-id-link-COM4 test -n "$byid4"
# From here on the bridges' ttys are found by their USB buses (every bench port has a dummy_hcd
# controller of its own): the configuration check restarts both bridges together, and they come
# back in either order, the first under the lower free ttyUSB number, so COM1's bridge may come
# back as ttyUSB3 and COM4's as ttyUSB0. The bus needs no udev: it names the bridge's tty as soon
# as the kernel has made it.
busof() { cat "$(readlink -f "/sys/class/tty/$1/device")/../../busnum" 2>/dev/null; }
bus1=$(busof "$dut") bus4=$(busof "$(tty COM4)")
tty() {
  case $1 in
    COM1) bus=$bus1 ;;
    COM4) bus=$bus4 ;;
    *) awk -v port="$1" '$1 == port { print $2 }' /tmp/usb-bench.ready; return ;;
  esac
  for t in /sys/class/tty/ttyUSB*; do
    if [ "$(busof "${t##*/}")" = "$bus" ]; then echo "${t##*/}"; return; fi
  done
}

# What the lists show is what udev gives.
quintara-cli --list-ports > /tmp/list.out 2>&1
cat /tmp/list.out
check list-ports-fields has /tmp/list.out \
  "$(printf '%s\t/dev/%s\t%s\t%s:%s\tHalvern\tVirtual UART Bridge\tSIM1001\t-' "$(com COM1)" "$dut" "$byid" "$BRIDGE_VID" "$BRIDGE_PID")"
check list-ports-cable sh -c "grep -q '^$(com COM2)	/dev/$(tty COM2)	.*	0403:6001	' /tmp/list.out"
# made PORT: how many times the bench has made the bridge PORT's tty: once at its start and once
# each time the bridge came back after a restart.
made() { grep -cE "^usbbench [0-9.]+ $1: tty[A-Za-z]+[0-9]+ after " /tmp/usb-bench.log; }
# back PORT COUNT SECONDS: until the bench has made the bridge PORT's tty COUNT times and it is on
# its bus. A restart takes the bridge off the bus a moment after it was answered, so a bridge that
# is still there when the runner has ended may be about to leave: it is back only once it has come
# back from the last restart, which the count says (a bridge restarted twice, by two sequences,
# is there with a new device number after its first return, and leaves again).
back() {
  n=0; until [ "$(made "$1")" -ge "$2" ] && t=$(tty "$1") && [ -n "$t" ]; do
    [ $n -ge $(($3 * 20)) ] && return 1
    sleep 0.05; n=$((n + 1))
  done
}
made1=$(made COM1) made4=$(made COM4)

# Two whole sequences, the DUT named by its by-id link: the configuration check reads both
# bridges' blocks through usbfs and restarts them; they leave the bus and come back with new
# device numbers, the lists follow through udev's notices, and the second sequence passes too.
run default 0 "2 sequences: 2 passed, 0 failed" -- --dut "$byid" --partner "$(com COM2)" \
  --y-cable-port "$(com COM3)" --y-cable --config-memory --repeat 2 --report /tmp/default.json
data_stages_pass default "Flow Control Test" "Y-Connection Test" "Device Memory Configuration Test"
# Each bridge the checks looked at, and where a check ended (the stage has one text for all).
grep -o '"usb_id":[^}]*' /tmp/default.json | sed 's/^/    bridge: /'
if grep -q ' Device Memory Configuration Test/.*: failed: ' /tmp/default.json.runs; then
  grep -vE 'bytes$' /tmp/usb-bench.log | tail -n 60 | sed 's/^/    bench: /'
fi
check block-read-over-usb has /tmp/usb-bench.log "SETUP c0 b5"
check back-after-restart-re-enumerated back COM1 $((made1 + 2)) 10
dut=$(tty COM1)

# Loopback mode on the bench's loopback port, a bridge too. The check restarted it as well: once
# its device is back, the runner waits for it to be in the port lists too (udev's notice reaches
# them a moment later).
check loopback-bridge-back back COM4 $((made4 + 2)) 10
run loopback 0 "All Test has completed Successfully..." -- --dut "$(com COM4)" --loopback --wait-for-ports

# The package's udev rule, the file the build installs, in /usr/lib/udev/rules.d/: udev parses it
# and applies it to the bridges' USB devices and their ttys, and to nothing else (COM2, an FT232
# cable, keeps Debian's root 0664 node and is left to ModemManager).
rules=/usr/lib/udev/rules.d/60-quintara.rules
gid=$(awk -F: -v group="$BRIDGE_GROUP" '$1 == group { print $3 }' /etc/group)
usbdevice() { readlink -f "/sys/class/tty/$1/device/../.."; }
usbnode() { printf '/dev/bus/usb/%03d/%03d' "$(cat "$(usbdevice "$1")/busnum")" "$(cat "$(usbdevice "$1")/devnum")"; }
udevadm test --action=add "$(usbdevice "$dut")" > /tmp/udev-test.out 2>&1
grep -F "$rules" /tmp/udev-test.out | sed 's/^/    udev: /'
check rules-read has /tmp/udev-test.out "Reading rules file: $rules"
check rules-parsed-cleanly sh -c "! grep -F '$rules' /tmp/udev-test.out | grep -qiE 'invalid|ignor|error|fail|unknown'"
check rule-gives-group grep -qE "^$(basename "$(usbdevice "$dut")"): $rules:[0-9]+ GROUP $gid\$" /tmp/udev-test.out
check rule-gives-mode grep -qE "^$(basename "$(usbdevice "$dut")"): $rules:[0-9]+ MODE 0660\$" /tmp/udev-test.out
check rule-has-last-word grep -qE "Preserve permissions of $(usbnode "$dut"), uid=0, gid=$gid, mode=0660\$" /tmp/udev-test.out
udevadm test --action=add "$(usbdevice "$(tty COM2)")" > /tmp/udev-test-cable.out 2>&1
check rule-not-for-cable sh -c "! grep -q '$rules:[0-9]' /tmp/udev-test-cable.out"
for port in COM1 COM4 COM2; do
  echo "    $port: $(usbnode "$(tty "$port")") $(stat -c '%G %a' "$(usbnode "$(tty "$port")")")"
  udevadm info --query=property --name="/dev/$(tty "$port")" > "/tmp/$port.udev" 2>&1
done
check node-group-mode-COM1 test "$(stat -c '%G %a' "$(usbnode "$dut")")" = "$BRIDGE_GROUP 660"
check node-group-mode-COM4 test "$(stat -c '%G %a' "$(usbnode "$(tty COM4)")")" = "$BRIDGE_GROUP 660"
check node-cable-untouched test "$(stat -c '%U %G %a' "$(usbnode "$(tty COM2)")")" = "root root 664"
check tty-mm-ignored-COM1 grep -qx ID_MM_DEVICE_IGNORE=1 /tmp/COM1.udev
check tty-mm-ignored-COM4 grep -qx ID_MM_DEVICE_IGNORE=1 /tmp/COM4.udev
check tty-cable-not-mm-ignored sh -c '! grep -q ID_MM_DEVICE_IGNORE /tmp/COM2.udev'

# An operator in the group, not root, reads the bridges' configuration blocks through usbfs: the
# configuration-memory stage passes. With the bridges' nodes back at root 0664 (as without the
# rule) the same user fails the stage's check (bridgecheck, the check alone: a second whole run
# would cost 24 s).
check operator-not-root test "$(su -s /bin/sh -c 'id -u' operator)" != 0
check operator-in-group sh -c "su -s /bin/sh -c 'id -Gn' operator | grep -qw '$BRIDGE_GROUP'"
made1=$(made COM1) made4=$(made COM4)
run_as=operator
run operator 0 "All Test has completed Successfully..." -- --dut "$(com COM4)" --loopback --config-memory \
  --report /tmp/operator.json
run_as=
stages_pass operator "Device Memory Configuration Test"
# The check restarted both bridges: their new nodes get the rule again.
check operator-bridge-COM1-back back COM1 $((made1 + 1)) 15
check operator-bridge-COM4-back back COM4 $((made4 + 1)) 15
udevadm settle --timeout=30
dut=$(tty COM1)
check node-group-mode-after-restart test "$(stat -c '%G %a' "$(usbnode "$dut")")" = "$BRIDGE_GROUP 660"
check operator-may-write-node su -s /bin/sh -c "test -w $(usbnode "$dut")" operator
for port in COM1 COM4; do
  chown root:root "$(usbnode "$(tty "$port")")" && chmod 0664 "$(usbnode "$(tty "$port")")"
done
check operator-may-not-write-0664-node su -s /bin/sh -c "! test -w $(usbnode "$dut")" operator
su -s /bin/sh -c bridgecheck operator > /tmp/operator-no-rule.out 2>&1
check operator-check-fails-without-rule has /tmp/operator-no-rule.out failed
stopbench
