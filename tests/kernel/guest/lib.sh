# Helpers of the guest's scenarios. Each check prints "KTEST ok NAME" or "KTEST FAIL NAME: why";
# finish prints "KTEST-END pass" or "KTEST-END fail", which the host's runner turns into the
# test's verdict ("KTEST-END skip: why" skips).
failures=0
checks=0
. /etc/guest.env  # BRIDGE_VID, BRIDGE_PID: the build's bridge IDs in bare hex; BRIDGE_GROUP: its node's group

uptime_s() { cut -d' ' -f1 /proc/uptime; }
log() { echo "=== [$(uptime_s)] $*"; }

ok() { checks=$((checks + 1)); echo "KTEST ok $1"; }
fail() {
  checks=$((checks + 1)); failures=$((failures + 1))
  echo "KTEST FAIL $1: $2"
}
# check NAME COMMAND...: the command's success is the check's.
check() {
  name=$1; shift
  if "$@"; then ok "$name"; else fail "$name" "'$*' failed"; fi
}
skip() { echo "KTEST-END skip: $*"; sync; poweroff -f; }
finish() {
  log "$checks checks, $failures failed"
  if [ "$checks" -gt 0 ] && [ "$failures" -eq 0 ]; then echo "KTEST-END pass"; else echo "KTEST-END fail"; fi
}

# hung: what the programs of the bench are doing, for the watchdog: each thread's state and the
# kernel function it sleeps in, with its kernel stack; the newest output of a run and the bench
# daemon's last lines. A scenario that ran over its time says where it stood.
hung() {
  for dir in /proc/[0-9]*; do
    case $(cat "$dir/comm" 2>/dev/null) in quintara-cli|quintara-usb-be|kerneltool|bridgecheck) ;; *) continue ;; esac
    echo "    hung: pid ${dir#/proc/}: $(tr '\0' ' ' < "$dir/cmdline")"
    for task in "$dir"/task/*; do
      echo "    hung:   ${task##*/} $(cat "$task/comm") $(awk '{print $3}' "$task/stat") in $(cat "$task/wchan" 2>/dev/null)"
      sed 's/^/    hung:     /' "$task/stack" 2>/dev/null | head -n 12
    done
  done
  out=$(ls -t /tmp/*.out 2>/dev/null | head -n 1)
  [ -n "$out" ] && tail -n 15 "$out" | sed "s|^|    $out: |"
  tail -n 30 /tmp/usb-bench.log 2>/dev/null | sed 's/^/    bench: /'
}

# The host's runner does what a line "HOSTCMD <monitor command>" asks on QEMU's monitor.
hostcmd() { echo "HOSTCMD $*"; }

# loadmods [dummy_hcd parameters...]: every module of the image, in dependency order.
loadmods() {
  for module in $(cat /etc/modules.order); do
    [ -d "/sys/module/$module" ] && continue
    params=
    [ "$module" = dummy_hcd ] && params="$*"
    insmod "/lib/modules/$module.ko" $params || fail "insmod $module" "refused"
  done
}

# udevd resolves the rules' user and group names as it reads them (from /etc/group), as on an
# installed system: the package's rule gives the bridge's node to a group by name.
startudev() {
  /lib/systemd/systemd-udevd --daemon --resolve-names=early
  n=0; until udevadm control --ping 2>/dev/null || [ $n -ge 100 ]; do sleep 0.05; n=$((n + 1)); done
  udevadm trigger --action=add
  udevadm settle --timeout=30
}

# waitexit PID SECONDS: until the program in the background has ended (at most SECONDS, then
# it is waited for all the same); its exit status is the function's.
waitexit() {
  n=0; while kill -0 "$1" 2>/dev/null && [ $n -lt $(($2 * 10)) ]; do sleep 0.1; n=$((n + 1)); done
  wait "$1"
}

# byid TTY: the /dev/serial/by-id/ link that udev made for /dev/TTY, or nothing.
byid() {
  for link in /dev/serial/by-id/*; do
    [ "$(readlink -f "$link")" = "/dev/$1" ] && echo "$link"
  done
}

# waitfor PATH SECONDS / waitgone PATH SECONDS
waitfor() {
  n=0; while [ ! -e "$1" ] && [ $n -lt $(($2 * 20)) ]; do sleep 0.05; n=$((n + 1)); done
  [ -e "$1" ]
}
waitgone() {
  n=0; while [ -e "$1" ] && [ $n -lt $(($2 * 20)) ]; do sleep 0.05; n=$((n + 1)); done
  [ ! -e "$1" ]
}

# run NAME EXIT LAST-LINE -- ARGS...: quintara-cli ARGS must end with that exit code and with
# LAST-LINE as its last line of output (a prefix of it when LAST-LINE ends in '*'). The output
# stays in /tmp/NAME.out; a failed check prints its tail. With run_as=USER set, that user runs it.
run_as=
run() {
  name=$1 want_rc=$2 want_last=$3; shift 4
  log "run $name: ${run_as:+(as $run_as) }quintara-cli $*"
  t0=$(uptime_s)
  if [ -n "$run_as" ]; then
    su -s /bin/sh -c 'exec quintara-cli "$@"' -- "$run_as" quintara-cli "$@" > "/tmp/$name.out" 2>&1
  else
    quintara-cli "$@" > "/tmp/$name.out" 2>&1
  fi
  rc=$?
  last=$(tail -n 1 "/tmp/$name.out")
  log "run $name: exit $rc after $(echo "$(uptime_s) $t0" | awk '{printf "%.1f", $1 - $2}') s: $last"
  case $want_last in
    *'*') match=${want_last%'*'}; case $last in "$match"*) good=1;; *) good=0;; esac ;;
    *) if [ "$last" = "$want_last" ]; then good=1; else good=0; fi ;;
  esac
  if [ "$rc" = "$want_rc" ] && [ $good = 1 ]; then
    ok "$name"
  else
    fail "$name" "exit $rc (want $want_rc), last line '$last' (want '$want_last')"
    tail -n 25 "/tmp/$name.out" | sed 's/^/    | /'
  fi
}

# has FILE TEXT: the file holds the text (a fixed string).
has() { grep -qF -- "$2" "$1"; }

# step_before_end NAME TEXT: the last progress line before quintara-cli's end (the text of the
# last step that passed) ends with TEXT.
step_before_end() {
  final=$(tail -n 1 "/tmp/$1.out")
  step=$(grep -F ' | ' "/tmp/$1.out" | grep -vF "| $final" | tail -n 1)
  case $step in
    *"$2") ok "$1 after '$2'" ;;
    *) fail "$1 after '$2'" "the last step before the end was '${step##*| }'" ;;
  esac
}

# data_stages_pass NAME [STAGE...]: stages_pass for the four data stages and the stages given.
data_stages_pass() {
  name=$1; shift
  stages_pass "$name" "Baud Rate Test" "Data Bits Test" "Data Parity Test" "STOP Bits Variation Test" "$@"
}

# stages_pass NAME STAGE...: every run of each stage named passed, in the report /tmp/NAME.json.
stages_pass() {
  report=/tmp/$1.json; shift
  kerneltool runs "$report" > "$report.runs" || { fail "runs of $report" "unreadable"; return; }
  for stage in "$@"; do
    if ! grep -q " $stage/" "$report.runs"; then fail "$stage" "no run in $report"
    elif grep " $stage/" "$report.runs" | grep -qv ": passed: "; then
      fail "$stage" "$(grep " $stage/" "$report.runs" | grep -v ': passed: ' | head -1)"
    else ok "$stage passed"; fi
  done
}

# startusb GADGETS: the USB modules with that many dummy_hcd controllers (one per gadget),
# configfs, and ftdi_sio told the build's bridge IDs (it binds 0403:6001 by itself).
startusb() {
  loadmods num="$1"
  mount -t configfs none /sys/kernel/config
  echo "$BRIDGE_VID $BRIDGE_PID" > /sys/bus/usb-serial/drivers/ftdi_sio/new_id
}

# usbbench ARGS...: starts quintara-usb-bench (the virtual bench's ports as USB devices) and
# waits until every port's tty is there; its ready file names them, its log is /tmp/usb-bench.log.
usbbench() {
  rm -f /tmp/usb-bench.ready
  log "quintara-usb-bench $*"
  quintara-usb-bench --ready /tmp/usb-bench.ready "$@" 2>> /tmp/usb-bench.log &
  usb_bench=$!
  if ! waitfor /tmp/usb-bench.ready 60; then
    fail "usb-bench $*" "not ready in 60 s"
    tail -n 30 /tmp/usb-bench.log | sed 's/^/    | /'
    return 1
  fi
  udevadm settle --timeout=30
  sed 's/^/    ready: /' /tmp/usb-bench.ready
}
stopbench() {
  kill "$usb_bench" 2>/dev/null
  wait "$usb_bench"
  udevadm settle --timeout=30
}
# tty PORT / gadget PORT / com PORT: the tty and the configfs gadget of a bench port (by the
# ready file), and its COM name by the project's rule.
tty() { awk -v port="$1" '$1 == port { print $2 }' /tmp/usb-bench.ready; }
gadget() { awk -v port="$1" '$1 == port { print $3 }' /tmp/usb-bench.ready; }
com() {
  name=$(tty "$1")
  case $name in
    ttyUSB*) echo "COM$((${name#ttyUSB} + 33))" ;;
    ttyACM*) echo "COM$((${name#ttyACM} + 97))" ;;
  esac
}

# waitout FILE TEXT SECONDS: until the output FILE of a program running in the background holds
# TEXT (so that a fault comes in the middle of a stage, however slow the guest runs).
waitout() {
  n=0; while ! grep -qF -- "$2" "$1" 2>/dev/null && [ $n -lt $(($3 * 10)) ]; do sleep 0.1; n=$((n + 1)); done
  grep -qF -- "$2" "$1"
}
