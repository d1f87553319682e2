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
# they go over TCP, with the time of each); a failed run prints the traces' ends, and the check of
# the line readings below reads them.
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

# comports TRACE: every COM-PORT-OPTION sub-negotiation in a gensio trace of a telnet stream, one
# a line: TIME FROM COMMAND VALUE... (FROM: c the client, s the server; the bytes in decimal).
comports() {
  awk 'function hex(h,  i, v) { v = 0; for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1; return v }
    /^[0-9]+:[0-9]+ (Read|Write) / { split($1, t, ":"); time = t[1] + t[2] / 1000000; from = $2 == "Read" ? "c" : "s"; next }
    /^ [0-9a-f]+: / {
      n = split(substr($0, 8, 48), bytes, " ")
      for (k = 1; k <= n; k++) {
        b = hex(bytes[k]); st = state[from]
        if (st == "sb") { if (b == 255) state[from] = "sbiac"; else sub_[from] = sub_[from] " " b }
        else if (st == "sbiac") { if (b == 240) { if (opt[from] == 44) printf "%.6f %s%s\n", time, from, sub_[from]; state[from] = "" } else { sub_[from] = sub_[from] " " b; state[from] = "sb" } }
        else if (st == "sbopt") { opt[from] = b; sub_[from] = ""; state[from] = "sb" }
        else if (st == "iac") state[from] = b == 250 ? "sbopt" : (b >= 251 && b <= 254) ? "option" : ""
        else if (st == "option") state[from] = ""
        else if (b == 255) state[from] = "iac"
      }
    }' "$1"
}
# stale_steps DRIVER READER RTS-BIT DTR-BIT: a line test's four steps in the traces of the driving
# and the reading port, in time order: "STALE STEPS", where STALE counts the steps at which the
# reading port's last notice from the server, 500 ms after the step (when the test reads the
# line), held another state of the two lines than the driver's outputs: a client that took that
# notice would have failed the step. The steps are the driver's SET-CONTROLs after the test has
# cleared RTS and then DTR, the first outputs it sets on the port (a data run sets DTR first).
stale_steps() {
  { comports "/tmp/$1.trace" | sed 's/^/D /'; comports "/tmp/$2.trace" | sed 's/^/R /'; } | sort -s -n -k2,2 |
    awk -v rtsbit="$3" -v dtrbit="$4" '
      function line(state, bit) { return (int(state / bit) % 2) * bit }
      function settle(now) {
        if (due && now >= due) { steps++; if (line(last, rtsbit) + line(last, dtrbit) != want) stale++; due = 0 }
      }
      { settle($2) }
      $1 == "D" && $3 == "c" && $4 == 0 { left = 0; controls = 0; due = 0; next }  # its connection opens
      $1 == "D" && $3 == "c" && $4 == 5 {
        if ($5 == 11) rts = 1; if ($5 == 12) rts = 0; if ($5 == 8) dtr = 1; if ($5 == 9) dtr = 0
        controls++
        if (left > 0) { left--; want = (rts ? rtsbit : 0) + (dtr ? dtrbit : 0); due = $2 + 0.5 }
        else if (controls == 2 && previous == 12 && $5 == 9) left = 4  # a line test opened it
        previous = $5; next }
      $1 == "R" && $3 == "s" && $4 == 107 { last = $5 }
      END { settle(1e12); print stale + 0, steps + 0 }'
}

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
# the last notice is a step behind at some steps and fails them. The stages passing above is the
# check that the remote layer waited for the server's next notice instead, wherever the traces
# show such a step.
# The counts of such steps are told, not checked: they depend on where the server's poll fell
# against the steps, and once, in a boot beside the whole suite, the Y stage's steps were not
# found in its trace at all (0 of 0) while the stage passed.
set -- $(stale_steps dut partner 16 32)
log "flow control: at $1 of $2 steps the server's last notice 500 ms after the step was a step behind"
set -- $(stale_steps y dut 64 128)
log "Y cable: at $1 of $2 steps the server's last notice 500 ms after the step was a step behind"

kill "$ser2net" 2>/dev/null
wait "$ser2net"
sed 's/^/    ser2net: /' /tmp/ser2net.log | tail -n 20
stopbench
