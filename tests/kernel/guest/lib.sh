# Helpers of the guest's scenarios. Each check prints "KTEST ok NAME" or "KTEST FAIL NAME: why";
# finish prints "KTEST-END pass" or "KTEST-END fail", which the host's runner turns into the
# test's verdict ("KTEST-END skip: why" skips).
failures=0
checks=0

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

startudev() {
  /lib/systemd/systemd-udevd --daemon --resolve-names=never
  n=0; until udevadm control --ping 2>/dev/null || [ $n -ge 100 ]; do sleep 0.05; n=$((n + 1)); done
  udevadm trigger --action=add
  udevadm settle --timeout=30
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
# stays in /tmp/NAME.out; a failed check prints its tail.
run() {
  name=$1 want_rc=$2 want_last=$3; shift 4
  log "run $name: quintara-cli $*"
  t0=$(uptime_s)
  quintara-cli "$@" > "/tmp/$name.out" 2>&1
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
