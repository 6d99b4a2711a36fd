#!/bin/sh
# The systemd machine's cases, run by dash as the guest's vm-cases.service
# once the root's own systemd has booted: the package installed with dpkg,
# its timer enabled as the manual page says and nothing else, and the
# installed probe-log.service and probe-log.timer run under systemd with a
# simulated device behind each of the 8250's ttyS1 (main, which answers),
# ttyS2 (silent) and ttyS3 (legacy, which answers "ttyS3!"). /dev/COM4 is
# made by the example udev rule, edited to name one or the other; with no
# rule there is no link and probe opens ttyS3. Prints its plan first, one
# line for each device's cases ("vm: plan ROLE: CASE..."), then one line
# per case ("vm[NAME]: ok ..." or "vm[NAME]: FAIL ..."), then "vm: done":
# the harness (machine.py) checks each planned case reported once. Each
# case says beside it what it catches. No case catches a process in a
# window: each reads how a run ended after the fact (the journal, the
# locks), or waits for what lasts until the case ends it.
set -u
# BOUND, each wait's; ON, what the reports say they ran on.
. /run/vm/settings
unit=probe-log.service
timer=probe-log.timer
units=/usr/lib/systemd/system
examples=/usr/share/doc/probe/examples
dropins=/etc/systemd/system/$unit.d
# The journal drops the line's trailing space; a log file keeps it.
reply_hex='48 45 4c 4c 4f 21 ?'
ttyS3_hex='74 74 79 53 33 21 ?'
echo "vm: plan systemd: installed verify kill_leaves_locks missing_group exposure"
echo "vm: plan udev: udev_com4"
echo "vm: plan main: script_dash timer_journal private_devices device_allow stale_lock"
echo "vm: plan silent: script_timeout start_timeout runtime_max no_pileup unlocked"
echo "vm: plan legacy: timer_ttyS3"
echo "vm: kernel $(uname -r), systemd $(systemctl --version | sed -n '1s/systemd \([0-9]*\).*/\1/p')"

ok() { echo "vm[$c]: ok   $ON: $c: $*"; }
bad() { echo "vm[$c]: FAIL $ON: $c: $*"; }
locks() {
  for lock in /run/lock/LCK..*; do
    [ ! -e "$lock" ] || printf '%s ' "${lock#/run/lock/}"
  done
}
# wait_within SECONDS COMMAND...: true once COMMAND is, false after SECONDS
# (of uptime: the cases move the clock); wait_until waits BOUND.
uptime_s() { cut -d. -f1 /proc/uptime; }
wait_within() {
  deadline=$(($(uptime_s) + $1))
  shift
  until "$@"; do
    [ "$(uptime_s)" -le $deadline ] || return 1
    sleep 0.2
  done
}
wait_until() { wait_within "$BOUND" "$@"; }
state() { systemctl show -p "$1" --value "$2"; }
# The probe processes (the root has no procps), and those blocked reading
# the port: past the lock and the open, where a silent device keeps them
# until they are ended. read() is system call 0 on x86_64.
probe_pids() {
  for dir in /proc/[0-9]*; do
    [ "$(cat "$dir/comm" 2>/dev/null)" = probe ] && echo "${dir#/proc/}"
  done
}
probes() { probe_pids | wc -l; }
probe_reading() {
  for pid in $(probe_pids); do
    [ "$(cut -d' ' -f1 "/proc/$pid/syscall" 2>/dev/null)" = 0 ] && return 0
  done
  return 1
}
# Every line probe-log printed to the journal, oldest first, found by the
# name alone (looked up by the run's invocation, or after a cursor, its line
# was missed now and then), and counted: one run at a time, so a run's
# lines are those after the count mark took.
script_lines() { journalctl -q -t probe-log -o cat; }
new_lines() { script_lines | tail -n +$((seen + 1)); }
logged_some() { [ -n "$(new_lines)" ]; }
inactive() { case $(state ActiveState $unit) in inactive | failed) true ;; *) false ;; esac; }

# dropin LINE...: the service as installed, with these [Service] lines added.
dropin() {
  mkdir -p $dropins
  printf '[Service]\n' >$dropins/case.conf
  printf '%s\n' "$@" >>$dropins/case.conf
  systemctl daemon-reload
}
undrop() {
  rm -rf $dropins
  systemctl daemon-reload
  systemctl reset-failed $unit 2>/dev/null
}

# com4 NODE: the example rule's line for a board's UART, made active for
# NODE, as a user edits it; udev applies it and /dev/COM4 links to NODE.
# no_com4: the rule gone, and the link with it.
settle() { udevadm control --reload && udevadm trigger --subsystem-match=tty && udevadm settle --timeout="$BOUND"; }
com4() {
  sed -e '/^# A board.s own UART/,/^#SUBSYSTEM/s/^#SUBSYSTEM/SUBSYSTEM/' \
    -e "s/KERNEL==\"ttyAMA0\"/KERNEL==\"$1\"/" $examples/99-com4.rules >/etc/udev/rules.d/99-com4.rules
  settle && [ "$(readlink -f /dev/COM4)" = "/dev/$1" ]
}
no_com4() {
  rm -f /etc/udev/rules.d/99-com4.rules
  settle && [ ! -e /dev/COM4 ]
}

# mark: where the journal is now; finished then reads the service's end
# after it. A unit that ended well is unloaded at once (nothing refers to
# it), its Result and InvocationID gone with it: the journal keeps them.
# The count of the script's lines is the mark's own (marked), so that a
# case's own words never go with it.
mark() {
  cursor=$(journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p')
  seen=$(script_lines | wc -l)
}
since() { journalctl -q -o cat --after-cursor="$cursor" "$@"; }
# run_unit: starts the service, waits for it to end; $result (systemd's
# word for how it ended) and $logged (its lines in the journal) say how
# it went. quiet: a run whose script never starts, which logs nothing.
run_unit() {
  mark
  systemctl start $unit 2>/dev/null
  finished "${1:-}"
}
finished() {
  wait_until inactive
  wait_until ended || true
  result=$(since -u $unit | sed -n "s/.*Failed with result '\(.*\)'.*/\1/p; s/.*: Deactivated successfully.*/success/p" | head -1)
  # The run's own lines, from its standard output, which may come in after
  # systemd's; a run ended by systemd has none.
  [ "$result" = timeout ] || [ "${1:-}" = quiet ] || wait_until logged_some || true
  logged=$(new_lines)
}
ended() { since -u "${1:-$unit}" | grep -qE "Failed with result|Deactivated successfully"; }
stamped() { printf '%s\n' "$1" | grep -Eqx "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z $2"; }
# in_utc LINE FROM TO: LINE's stamp is UTC, between the clock's FROM and TO
# (seconds since the epoch), a second either side.
in_utc() {
  at=$(date -u -d "${1%% *}" +%s 2>/dev/null) || return 1
  [ "$at" -ge $(($2 - 1)) ] && [ "$at" -le $(($3 + 1)) ]
}
# elapse: the clock set two seconds before the next minute, when the timer
# elapses; waits until it has.
elapse() {
  before=$(state LastTriggerUSec $timer)
  date -s "@$(($(date +%s) / 60 * 60 + 58))" >/dev/null
  wait_until triggered_since "$before"
}
triggered_since() { [ "$(state LastTriggerUSec $timer)" != "$1" ]; }
# minute_passes: the clock set past the next minute's start, as elapse.
minute_passes() {
  date -s "@$(($(date +%s) / 60 * 60 + 58))" >/dev/null
  sleep 4
}
# timer_run WORDS: the timer elapses once more and its run ends; $verdict
# says how, with the reply WORDS (a pattern) the run must log.
timer_run() {
  mark
  if ! elapse; then
    verdict="FAILED: the timer did not elapse"
    return
  fi
  finished
  if [ "$result" = success ] && stamped "$logged" "$1"; then
    verdict="($result): $logged"
  else
    verdict="FAILED ($result): $(printf '%s' "$logged" | tr '\n' '|')"
  fi
}

c=installed
# The package alone: the script a command beside probe, the units where
# systemd finds them, the timer neither enabled nor started.
if ! dpkg -i /run/vm/probe.deb >/tmp/dpkg.log 2>&1; then
  bad "dpkg -i failed: $(tail -3 /tmp/dpkg.log | tr '\n' ' ')"
elif [ "$(readlink -f /bin/sh)" != /usr/bin/dash ]; then
  bad "/bin/sh is $(readlink -f /bin/sh), not dash"
else
  started=$(state ExecStart $unit | sed -n 's/.*path=\([^ ;]*\).*/\1/p')
  # Debian 12's systemd names them by /lib, which is /usr/lib.
  where=$(readlink -f "$(state FragmentPath $unit)") timer_where=$(readlink -f "$(state FragmentPath $timer)")
  enabled=$(systemctl is-enabled $timer 2>&1) active=$(systemctl is-active $timer 2>&1)
  if [ ! -x /usr/bin/probe-log ] || [ "$where" != $units/$unit ] || [ "$timer_where" != $units/$timer ]; then
    bad "probe-log $(ls -l /usr/bin/probe-log 2>&1); the units at ${where:-nowhere} and ${timer_where:-nowhere}"
  elif [ "$started" != /usr/bin/probe-log ]; then
    bad "ExecStart= runs ${started:-nothing}, not the installed /usr/bin/probe-log"
  elif [ "$enabled" != disabled ] || [ "$active" != inactive ]; then
    bad "after dpkg -i the timer is $enabled and $active, not disabled and inactive"
  else
    ok "dpkg -i $(dpkg-query -W probe | tr '\t' ' '): /usr/bin/probe-log, $where and $timer_where, ExecStart=$started, the timer $enabled and $active; /bin/sh is dash; $(uname -r); systemd $(systemctl --version | sed -n '1s/systemd \([0-9]*\).*/\1/p') is PID 1"
  fi
fi

c=verify
# A unit line systemd does not know, or a timer naming no service, is only
# a warning at load time: verify says it. No man-db here: the units' man:
# links are not looked up.
said=$(systemd-analyze verify --man=no $units/$unit $units/$timer 2>&1)
status=$?
if [ $status -ne 0 ] || [ -n "$said" ]; then
  bad "systemd-analyze verify: status $status, $(printf '%s' "$said" | tr '\n' '|')"
else
  ok "systemd-analyze verify accepts the installed units, saying nothing"
fi

c=udev_com4
# The example rule, edited as its comment says, makes the link, in the
# ports' group.
if com4 ttyS1; then
  ok "the example rule's board-UART line for ttyS1: /dev/COM4 -> ttyS1, $(stat -L -c '%A %G' /dev/COM4)"
else
  bad "no /dev/COM4 -> ttyS1: $(ls -l /dev/COM4 2>&1)"
fi

c=script_dash
# The script as cron runs it (/bin/sh, which is dash, cron's PATH, an
# ordinary user in dialout) into a log file, and as the service runs it,
# to standard output: either way one line, in UTC whatever the local time
# (TZ five hours east), and nothing on standard error.
said=
for to in file stdout; do
  rm -f /tmp/probe-log.log /tmp/probe-log.err
  set -- /tmp/probe-log.log
  [ $to = file ] || set --
  from=$(date -u +%s)
  out=$(env -i PATH=/usr/bin:/bin TZ=XXX-5 setpriv --reuid=4242 --regid=4242 \
    --groups="$(getent group dialout | cut -d: -f3)" /usr/bin/probe-log "$@" 2>/tmp/probe-log.err)
  status=$?
  to_=$(date -u +%s)
  [ $to = stdout ] || out=$(cat /tmp/probe-log.log 2>/dev/null)
  err=$(cat /tmp/probe-log.err)
  if [ $status -eq 0 ] && stamped "$out" "$reply_hex" && in_utc "$out" "$from" "$to_" && [ -z "$err" ]; then
    said="$said to $to: $out;"
  else
    said="$said FAILED to $to: status $status, logged $(printf '%s' "$out" | tr '\n' '|') (UTC $from to $to_), on standard error: $(printf '%s' "$err" | tr '\n' '|');"
  fi
done
case $said in
*FAILED*) bad "$said" ;;
*) ok "under dash as user 4242 with cron's PATH and TZ=XXX-5, status 0, one line in UTC each time:$said" ;;
esac

c=timer_journal
# The timer enabled as the manual page says, and nothing else: each of
# its first two runs logs the reply (a failed first run fails too).
enabled=$(systemctl enable --now $timer 2>&1)
status=$?
runs=
for run in 1 2; do
  timer_run "$reply_hex"
  runs="$runs run $run $verdict;"
done
systemctl disable --now $timer 2>/dev/null
if [ $status -ne 0 ]; then
  bad "systemctl enable --now $timer: status $status, $enabled"
else
  case $runs in
  *FAILED*) bad "$runs" ;;
  *) ok "systemctl enable --now $timer alone: the installed timer started the installed service twice, every option as shipped; the journal holds each run's reply:$runs" ;;
  esac
fi

c=timer_ttyS3
# The README's first setup: the PC's fourth port, no rule, no link; probe
# opens ttyS3, and the installed service must let it.
if ! no_com4; then
  bad "/dev/COM4 stayed: $(ls -l /dev/COM4 2>&1)"
else
  enabled=$(systemctl enable --now $timer 2>&1)
  status=$?
  timer_run "$ttyS3_hex"
  systemctl disable --now $timer 2>/dev/null
  if [ $status -ne 0 ]; then
    bad "systemctl enable --now $timer: status $status, $enabled"
  else
    case $verdict in
    FAILED*) bad "no /dev/COM4, the device on ttyS3: $verdict" ;;
    *) ok "no /dev/COM4: the installed timer's run opened ttyS3 and logged its device's reply $verdict" ;;
    esac
  fi
fi

c=script_timeout
# The script's own bound (PROBE_TIMEOUT, 10 s) ends probe on the silent
# device with SIGTERM, before the service's: probe cleans up after it.
if ! com4 ttyS2; then
  bad "no /dev/COM4 -> ttyS2"
else
  begun=$(date +%s)
  run_unit
  took=$(($(date +%s) - begun))
  if [ "$result" = exit-code ] && stamped "$logged" "FAILED status 124: no reply within 10 s" && [ -z "$(locks)" ]; then
    ok "the silent device: the script's timeout ended probe after $took s, logged: $logged; no lock left"
  else
    bad "result $result after $took s, logged: $(printf '%s' "$logged" | tr '\n' '|'); locks: $(locks)"
  fi
fi

c=start_timeout
# The installed service's own TimeoutStartSec= ends a run stuck on the
# silent device, with the script's bound out of the way and nothing else
# changed: read after the run, from the journal, how and when it ended, and
# that no lock stayed. Without TimeoutStartSec= a Type=oneshot start waits
# for ever: the wait here, the bound the manual page states and BOUND
# more, then fails.
stated=$(zcat /usr/share/man/man1/probe.1.gz | sed -n 's/.*TimeoutStartSec=\([0-9]*\).*/\1/p' | head -1)
dropin Environment=PROBE_TIMEOUT=600
mark
begun=$(uptime_s)
systemctl start --no-block $unit
if [ -z "$stated" ]; then
  bad "the manual page states no TimeoutStartSec="
elif ! wait_within $((stated + BOUND)) ended; then
  bad "the stuck run had not ended after $((stated + BOUND)) s (TimeoutStartSec=$stated stated)"
  systemctl stop $unit
else
  took=$(($(uptime_s) - begun))
  finished
  timed_out=$result
  left=$(locks)
  undrop
  com4 ttyS1
  run_unit
  if [ "$timed_out" != timeout ] || [ "$took" -lt $((stated - 1)) ]; then
    bad "the stuck run ended with $timed_out after $took s, not a timeout after TimeoutStartSec=$stated"
  elif [ -n "$left" ]; then
    bad "TimeoutStartSec=$stated left $left"
  elif [ "$result" != success ] || ! stamped "$logged" "$reply_hex"; then
    bad "the next run, on the answering device: $result, logged $logged"
  else
    ok "the installed TimeoutStartSec=$stated ended the stuck run ($timed_out after $took s), no lock left; the next run, on the device that answers: $logged"
  fi
fi
undrop

c=runtime_max
# What the manual page says of RuntimeMaxSec= on Type=oneshot: nothing.
com4 ttyS2
dropin Environment=PROBE_TIMEOUT=600 TimeoutStartSec=infinity RuntimeMaxSec=5
systemctl start --no-block $unit
if ! wait_until probe_reading; then
  bad "probe never came to read the silent device"
else
  sleep 15
  still=$(state ActiveState $unit)
  systemctl stop $unit
  if [ "$still" = activating ] && [ -z "$(locks)" ]; then
    ok "RuntimeMaxSec=5 on Type=oneshot: still $still after 15 s; stopped by hand, no lock left"
  else
    bad "RuntimeMaxSec=5: $still after 15 s; locks: $(locks)"
  fi
fi
systemctl stop $unit
undrop

c=kill_leaves_locks
# What the docs warn of: SIGKILL gives probe no chance to clean up.
probe >/dev/null &
pid=$!
wait_until probe_reading
kill -s KILL $pid
wait $pid
status=$?
left=$(locks)
rm -f /run/lock/LCK..*
if [ $status -eq 137 ] && [ -n "$left" ]; then
  ok "SIGKILL on a run reading the silent device: status 137, left $left"
else
  bad "SIGKILL: status $status, left: $left"
fi

c=no_pileup
# A run stuck on the silent device while two more minutes start: the timer
# waits for its service to end before it elapses again.
dropin Environment=PROBE_TIMEOUT=600 TimeoutStartSec=infinity
systemctl start $timer
elapse && wait_until probe_reading
stuck=$(state InvocationID $unit)
triggered=$(state LastTriggerUSec $timer)
minute_passes
minute_passes
now=$(state InvocationID $unit)
running=$(probes)
timer_state=$(state SubState $timer)
last=$(state LastTriggerUSec $timer)
systemctl stop $timer $unit
undrop
if [ -n "$stuck" ] && [ "$now" = "$stuck" ] && [ "$running" = 1 ] &&
  [ "$last" = "$triggered" ] && [ -z "$(locks)" ]; then
  ok "two more minutes while a run was stuck: the same run ($now), $running probe, the timer $timer_state, not triggered again; stopped, no lock left"
else
  bad "stuck run ${stuck:-none}, two minutes later ${now:-none}, $running probe running, the timer $timer_state, last triggered $last (first $triggered); locks: $(locks)"
fi

c=private_devices
# What the manual page says PrivateDevices=yes does: no serial port at all.
com4 ttyS1
dropin PrivateDevices=yes
run_unit
undrop
if stamped "$logged" "FAILED status 255: CreateFile\(\) failed"; then
  ok "PrivateDevices=yes: $logged"
else
  bad "PrivateDevices=yes: $result, logged $logged"
fi

c=device_allow
# The installed DeviceAllow= as it stands: the port /dev/COM4 leads to
# opens, any other serial port is refused. Beside the run, an
# ExecStartPre= under the same sandbox opens ttyS2 as stty does; a rule
# for every serial port (char-ttyS) lets it.
dropin "ExecStartPre=/bin/sh -c 'if stty -F /dev/ttyS2 >/dev/null 2>&1; then echo other port: ttyS2 opened; else echo other port: ttyS2 refused; fi'"
run_unit
other=$(since -u $unit | sed -n 's/.*other port: //p' | head -1)
undrop
if [ "$other" != "ttyS2 refused" ]; then
  bad "under the installed sandbox, another port: ${other:-not tried}"
elif [ "$result" != success ] || ! stamped "$logged" "$reply_hex"; then
  bad "/dev/COM4 -> ttyS1: $result, logged $logged"
else
  ok "as installed, /dev/COM4 -> ttyS1 opened: $logged; $other"
fi

# A plain unit, as a user writes one first: DynamicUser= makes the system
# read-only (ProtectSystem=strict), the lock folder too. (In the shipped
# unit ProtectKernelTunables=, ProtectControlGroups=, ProtectProc= and
# ProcSubset= each happen to leave /run/lock writable on systemd 252: not
# to be counted on.)
# plain NAME PROPERTY...: starts probe-log as the transient unit NAME.
plain() {
  name=$1
  shift
  systemd-run -q --unit="$name" -p DynamicUser=yes -p SupplementaryGroups=dialout \
    -p Environment=PROBE_TIMEOUT=600 "$@" /usr/bin/probe-log
}
c=unlocked
com4 ttyS2
# Each run must come to read the port: one that never opened it holds no
# lock either.
reading=
plain probe-plain
wait_until probe_reading && reading="$reading alone"
unlocked=$(locks)
systemctl stop probe-plain
plain probe-plain-rw -p ReadWritePaths=/run/lock
wait_until probe_reading && reading="$reading rw"
locked=$(locks)
systemctl stop probe-plain-rw
if [ "$reading" != " alone rw" ]; then
  bad "the runs that came to read the silent device:${reading:- none}, not both"
elif [ -n "$unlocked" ] || [ -z "$locked" ]; then
  bad "DynamicUser=yes alone: locks ${unlocked:-none}; with ReadWritePaths=/run/lock: ${locked:-none}"
else
  ok "DynamicUser=yes alone: the run reading the silent device held no lock; with ReadWritePaths=/run/lock it held $locked"
fi

c=stale_lock
# A run of the installed service killed with SIGKILL: its locks stay, its
# (dynamic) user's.
dropin Environment=PROBE_TIMEOUT=600
systemctl start --no-block $unit
wait_until probe_reading
systemctl kill -s KILL $unit
wait_until inactive
undrop
stale=$(locks)
com4 ttyS1
mark
plain probe-plain-stale
wait_until ended probe-plain-stale.service
wait_until logged_some
refused=$(new_lines)
run_unit
if [ -z "$stale" ]; then
  bad "SIGKILL left no lock"
elif ! stamped "$refused" "FAILED status 255: CreateFile\(\) failed"; then
  bad "DynamicUser=yes alone, with the stale $stale: $refused"
elif [ "$result" != success ] || ! stamped "$logged" "$reply_hex" || [ -e /run/lock/LCK..COM4 ]; then
  bad "as installed, with the stale $stale: $result, $logged, locks $(locks)"
else
  ok "SIGKILL left $stale; on COM4 (now ttyS1) DynamicUser=yes alone then: $refused; as installed: LCK..COM4 taken over and gone: $logged"
fi
rm -f /run/lock/LCK..*

c=missing_group
# SupplementaryGroups= naming a group the system lacks (Arch has no
# dialout): every run fails before the script starts, with 216/GROUP.
dropin SupplementaryGroups= SupplementaryGroups=nosuchgroup
run_unit quiet
main_status=$(state ExecMainStatus $unit)
said=$(since -u $unit | grep -o 'status=216/GROUP' | head -1)
undrop
if [ "$result" = exit-code ] && [ "$main_status" = 216 ] && [ -n "$said" ] && [ -z "$logged" ]; then
  ok "SupplementaryGroups=nosuchgroup: result $result, ExecMainStatus=$main_status, the journal: $said; the script never ran"
else
  bad "SupplementaryGroups=nosuchgroup: result $result, ExecMainStatus=$main_status, the journal: ${said:-no 216/GROUP}, logged: $logged"
fi

c=exposure
# The figure the manual page states, on each release's systemd: a setting
# dropped from the unit makes it worse.
stated=$(zcat /usr/share/man/man1/probe.1.gz | sed -n 's/.*exposure at \([0-9.]*\).*/\1/p' | head -1)
systemd-analyze security $unit >/tmp/security.txt 2>&1
got=$(sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p" /tmp/security.txt)
if [ -z "$stated" ] || [ -z "$got" ]; then
  bad "stated ${stated:-nothing}, systemd-analyze security said ${got:-nothing}: $(tail -2 /tmp/security.txt | tr '\n' '|')"
elif awk "BEGIN { exit !($got <= $stated) }"; then
  ok "systemd-analyze security: $got, no worse than the $stated the manual page states"
else
  bad "systemd-analyze security: $got, worse than the $stated stated; $(grep '✗' /tmp/security.txt | head -20 | tr '\n' '|')"
fi
echo "vm: done"
