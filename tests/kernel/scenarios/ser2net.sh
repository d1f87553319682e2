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
# they go over TCP, with the time of each), for the check of the line readings further down.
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
        else if (st == "sbiac") { if (b == 240) { if (opt[from] == 44) print time, from, sub_[from]; state[from] = "" } else { sub_[from] = sub_[from] " " b; state[from] = "sb" } }
        else if (st == "sbopt") { opt[from] = b; sub_[from] = ""; state[from] = "sb" }
        else if (st == "iac") state[from] = b == 250 ? "sbopt" : (b >= 251 && b <= 254) ? "option" : ""
        else if (st == "option") state[from] = ""
        else if (b == 255) state[from] = "iac"
      }
    }' "$1"
}
# fresh_readings TRACE: of the modem-state requests (SET-MODEMSTATE-MASK, 11) the client made,
# how many the server answered (NOTIFY-MODEMSTATE, 107) with line states other than those of its
# last notice before: "FRESH ASKED".
fresh_readings() {
  comports "$1" | awk '$2 == "c" && $3 == 11 { asked = 1; next }
    $2 == "s" && $3 == 107 { lines = int($4 / 16); if (asked) { asks++; if (lines != last) fresh++ } asked = 0; last = lines }
    END { print fresh + 0, asks + 0 }'
}

run remote 0 "All Test has completed Successfully..." -- --dut rfc2217://127.0.0.1:7001 \
  --partner rfc2217://127.0.0.1:7002 --y-cable-port rfc2217://127.0.0.1:7003 --y-cable --report /tmp/remote.json
data_stages_pass remote "Flow Control Test" "Y-Connection Test"
if [ "$(tail -n 1 /tmp/remote.out)" != "All Test has completed Successfully..." ]; then
  for trace in dut partner y; do tail -n 40 /tmp/$trace.trace | sed "s/^/    $trace.trace: /"; done
fi
check journal-names-remote-port has /tmp/remote.json "rfc2217://127.0.0.1:7001"

# What the line stages rely on: each reading is the line's state when it is read. ser2net notifies
# a change on its own poll, about once a second, while the stages read each line 500 ms after
# setting its far end, so a reading that took the last notice would be a step behind at least once
# (and fail its step). The readings are the client's requests for the state; at least one of them
# must have been answered with a change the server had not yet notified on its own, or the stages
# never needed the request and a stale reading would have gone unseen.
for trace in partner dut; do
  set -- $(fresh_readings /tmp/$trace.trace)
  log "$trace: $1 of $2 modem-state requests answered with a change not yet notified"
  if [ "$1" -ge 1 ]; then ok "$trace-readings-are-current"
  else fail "$trace-readings-are-current" "every answer to the client's modem-state request repeats the server's last notice"; fi
done

kill "$ser2net" 2>/dev/null
wait "$ser2net"
sed 's/^/    ser2net: /' /tmp/ser2net.log | tail -n 20
stopbench
