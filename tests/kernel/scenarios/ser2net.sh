# Remote ports on the real modem lines of ftdi_sio: the default bench's DUT, partner and Y ports
# are FT232s behind ftdi_sio (quintara-usb-bench), Debian's ser2net serves each of them by its
# by-id link on a port of 127.0.0.1, and quintara-cli runs the whole sequence, the line stages
# and the Y cable included, with every port given as rfc2217://127.0.0.1:PORT.
command -v ser2net > /dev/null || skip "no ser2net in the guest image (scripts/fetch-guest.sh fetches it)"

# gensio looks its addresses up with AI_ADDRCONFIG, which does not count 127.0.0.1 as an address:
# with lo alone ser2net listens nowhere. A second loopback address makes IPv4 "configured".
ip link set lo up
ip addr show dev lo | grep -q 'inet 127.0.0.1/' || ip addr add 127.0.0.1/8 dev lo
ip addr add 127.0.0.2/8 dev lo
ip addr show dev lo | sed "s/^/    /"

startusb 4
startudev
usbbench || return
for port in COM1 COM2 COM3; do
  check "by-id-link-$port" test -n "$(byid "$(tty $port)")"
done

# Each connection's telnet stream is traced (gensio's trace filter, below telnet: the bytes as
# they go over TCP, with the time of each); a failed run prints the traces' ends.
cat > /tmp/ser2net.yaml <<EOF
%YAML 1.1
---
connection: &dut
  accepter: telnet(rfc2217),trace(dir=both,file=/tmp/dut.trace),tcp,127.0.0.1,7001
  connector: serialdev,$(byid "$(tty COM1)"),9600n81,local
connection: &partner
  accepter: telnet(rfc2217),trace(dir=both,file=/tmp/partner.trace),tcp,127.0.0.1,7002
  connector: serialdev,$(byid "$(tty COM2)"),9600n81,local
connection: &y
  accepter: telnet(rfc2217),trace(dir=both,file=/tmp/y.trace),tcp,127.0.0.1,7003
  connector: serialdev,$(byid "$(tty COM3)"),9600n81,local
EOF
log "ser2net serving $(tty COM1), $(tty COM2), $(tty COM3) on 127.0.0.1:7001-7003"
ser2net -d -u -c /tmp/ser2net.yaml -P /run/ser2net.pid > /tmp/ser2net.log 2>&1 &
ser2net=$!
listening() { n=0; until netstat -ltn 2>/dev/null | grep -q ":$1 " || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done
  netstat -ltn 2>/dev/null | grep -q ":$1 "; }
for port in 7001 7002 7003; do check "ser2net-listens-$port" listening $port; done

run remote 0 "All Test has completed Successfully..." -- --dut rfc2217://127.0.0.1:7001 \
  --partner rfc2217://127.0.0.1:7002 --y-cable-port rfc2217://127.0.0.1:7003 --y-cable --report /tmp/remote.json
data_stages_pass remote "Flow Control Test" "Y-Connection Test"
if [ "$(tail -n 1 /tmp/remote.out)" != "All Test has completed Successfully..." ]; then
  for trace in dut partner y; do tail -n 40 /tmp/$trace.trace | sed "s/^/    $trace.trace: /"; done
fi
check journal-names-remote-port has /tmp/remote.json "rfc2217://127.0.0.1:7001"

# What the line stages rely on: each reading is the line's state when it is read. ser2net notifies
# a change on its own poll, once a second, and answers a request for the state with its last
# notice, while the stages read each line 500 ms after setting its far end: a reading that took
# the last notice is a step behind at least once in the flow-control stage and fails its step
# (measured with a client that asked). The stages passing above is the check that the remote
# layer waited for the server's next notice instead.

kill "$ser2net" 2>/dev/null
wait "$ser2net"
sed 's/^/    ser2net: /' /tmp/ser2net.log | tail -n 20
stopbench
