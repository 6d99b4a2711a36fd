# shellcheck shell=sh
# The cases, run by the test machine's init with the shipped probe as
# /bin/probe. Each port the machine has plays one device: "main" answers
# every query at 9600 8N1, "fast" answers at 19200 8N1, "silent" answers
# nothing. A case links /dev/COM4 to its device as the example udev rule
# would, and leaves the kernel's /dev/ttyS3 as it is; the 8250's own fourth
# UART is found as /dev/ttyS3 itself, with no /dev/COM4.
# The cases each device's role has are stated first, as the machine's plan
# (cases_of, below); each case then reports exactly once, under its name:
# "vm[CASE]: ok ..." or "vm[CASE]: FAIL ...: why" (a failing case may say
# more than one thing wrong). The harness fails the machine when a planned
# case never reported (tests/vm/harness/console.py has the protocol). A
# line "@@ WHAT" asks the harness on the host to act or to tell (begin or
# end a window of the adapter's trace, pull the adapter out, the adapter's
# requests or last line in a window); it answers with one line.
# On a machine whose device is a USB gadget (GADGET in /etc/machine) the
# gadget's script makes each role's device (device_role), and the windows
# are the guest's own, read on the bus with usbmon.

reply='HELLO!
48 45 4c 4c 4f 21 '

# Each result names the driver and the machine's architecture, and its
# board where it is one.
on="$DRIVER on ${MACHINE%%-*}${BOARD:+ ($BOARD)}"
# The case that reports now ($report, set by the runner; empty between
# cases).
report=
ok() { echo "vm${report:+[$report]}: ok   $on: $1"; }
bad() { echo "vm${report:+[$report]}: FAIL $on: $1: $2"; }
# The console, on 6: the harness's answer is read there even where the
# asker's output is taken ($(ask_host ...)).
exec 6>&1
# ask_host WHAT...: the harness's one-line answer ("go", where it only acts).
# Its wait has the same bound as every other: a harness that never answers
# fails the case at once, not the machine at its deadline.
ask_host() {
  echo "@@ $*" >&6
  # busybox sh's read has -t.
  # shellcheck disable=SC3045
  if ! read -r -t "$WAIT_BOUND" answer; then
    echo "vm${report:+[$report]}: FAIL $on: the harness did not answer '@@ $*' within $WAIT_BOUND s" >&6
    answer=
  fi
  echo "$answer"
}

# Every program a case starts ends within this many seconds, or the case
# fails saying so; every wait in the cases has the same bound. It only ends
# a broken run: the harness sets it wide over the slowest working one.
deadline=$WAIT_BOUND
# A device pulled out ends the run at once: a run still reading after this
# many seconds missed the unplug (the slowest measured, on a busy host,
# took a fraction of it).
at_once=$((WAIT_BOUND / 4))

# uptime_cs: the time since boot in centiseconds, from /proc/uptime's
# seconds with two decimals ("0.98"). The decimals are added as a number, not
# pasted after the seconds: "098" would be octal to the shell, and "08" and
# "09" no number at all, in the guest's first second.
uptime_file=/proc/uptime
uptime_cs() {
  read -r up _ <"$uptime_file"
  # "1" before the two decimals keeps a leading 0 from making them octal.
  echo $((${up%.*} * 100 + 1${up#*.} - 100))
}

# waited WHAT SINCE [udev]: WHAT took from SINCE (uptime_cs) until now; the
# longest of all, and of udev's, is told at the end, beside its bound.
longest_wait=0 longest_what=nothing longest_udev=0
waited() {
  waited_cs=$(($(uptime_cs) - $2))
  if [ "${3:-}" = udev ]; then
    [ $waited_cs -le $longest_udev ] || longest_udev=$waited_cs
  else
    [ $waited_cs -le $longest_wait ] || longest_wait=$waited_cs longest_what=$1
  fi
}

[ -z "$GADGET" ] || . /gadget.sh
# The gadget's own script is checked on its own.
# shellcheck source=/dev/null
[ -z "$GADGET" ] || . "/gadget-$GADGET.sh"

# window_begin NAME, window_end NAME: the window NAME of what the device
# was asked: QEMU's trace of the adapter on the host, or usbmon here.
window_begin() {
  if [ -n "$GADGET" ]; then usbmon_begin "$1" && device_window_begin "$1"; else ask_host begin "$1" >/dev/null; fi
}
window_end() {
  if [ -n "$GADGET" ]; then usbmon_end "$1" && device_window_end "$1"; else ask_host end "$1" >/dev/null; fi
}

# point_port ROLE: probe's COM4 becomes the port of ROLE's device, $port.
point_port() {
  eval node=\$PORT_$1
  rm -f /dev/COM4
  port=/dev/ttyS3
  if [ "$node" != ttyS3 ]; then
    ln -s "$node" /dev/COM4
    port=/dev/COM4
  fi
}

# note_state NAME: the port's whole terminal state before the run NAME, as
# stty -g gives it (the four flag words in hex, then every control
# character), in /tmp/NAME.before.
note_state() {
  stty -g -F "$port" >"/tmp/$1.before" 2>/dev/null || echo unreadable >"/tmp/$1.before"
}

# The cases' shell keeps its own descriptors of a port on 7 and 8. No program
# a case starts inherits them, nor any other above the standard streams:
# a helper such as timeout's watcher would hold the port open after the run,
# and with it exclusive mode, which ends at the last close.

# run WHO NAME [COMMAND]: runs the shipped probe (or COMMAND) to its end, as
# WHO (root, or the ordinary user, whose only right to the port is the group
# dialout), with the deadline; its standard output is in /tmp/NAME.out, its
# standard error in /tmp/NAME.err and its exit status in $status. The port's
# state before it is noted here, unless the case noted it first.
run() {
  who=$1
  name=$2
  shift 2
  [ $# -gt 0 ] || set -- /bin/probe
  [ -e "/tmp/$name.before" ] || note_state "$name"
  run_began=$(uptime_cs)
  if [ "$who" = user ]; then
    timeout -s KILL $deadline su -s /bin/sh user -c "exec $*" </dev/null \
      >"/tmp/$name.out" 2>"/tmp/$name.err" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
  else
    timeout -s KILL $deadline "$@" </dev/null \
      >"/tmp/$name.out" 2>"/tmp/$name.err" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
  fi
  status=$?
  waited "the run $name" $run_began
}

# shown FILE: the file's bytes on one line, each line end as "|" and any
# other unprintable byte as "?", so that a missing last line end shows.
shown() {
  tr -c ' -~\n' '?' <"$1" | tr '\n' '|'
}

# expect CASE NAME STATUS [LINES [gone]]: the run NAME ended with STATUS,
# printed exactly LINES on standard output, byte for byte, each line with
# its line end (nothing, without LINES), and nothing on standard error; and
# it left the port as kept_as_found says. With "gone" the port is no more.
expect() {
  if [ "$status" -eq 137 ]; then
    bad "$1" "$2 did not end within $deadline s"
    # What it left the port in may say why.
    [ "${5:-}" = gone ] || kept_as_found "$1" "$2" set
    return 1
  fi
  if [ -n "${4:-}" ]; then
    printf '%s\n' "$4" >"/tmp/$2.expected"
  else
    : >"/tmp/$2.expected"
  fi
  if [ "$status" -ne "$3" ] || ! cmp -s "/tmp/$2.out" "/tmp/$2.expected"; then
    errors=
    [ -s "/tmp/$2.err" ] && errors=" ('$(shown "/tmp/$2.err")' on standard error)"
    bad "$1" "$2 printed '$(shown "/tmp/$2.out")'$errors and exited $status, not '$(shown "/tmp/$2.expected")' and $3"
    return 1
  fi
  if [ -s "/tmp/$2.err" ]; then
    bad "$1" "$2 wrote on standard error: '$(shown "/tmp/$2.err")'"
    return 1
  fi
  [ "${5:-}" = gone ] && return 0
  if [ "${4:-}" = "CreateFile() failed" ]; then
    kept_as_found "$1" "$2" untouched
  else
    kept_as_found "$1" "$2" set
  fi
}

# Each flag bit's name, by word (hex, as in stty -g), for what a check says.
flag_names='iflag 1 ignbrk 2 brkint 4 ignpar 8 parmrk 10 inpck 20 istrip 40 inlcr 80 igncr 100 icrnl 200 iuclc 400 ixon 800 ixany 1000 ixoff 2000 imaxbel 4000 iutf8
oflag 1 opost 2 olcuc 4 onlcr 8 ocrnl 10 onocr 20 onlret 40 ofill 80 ofdel 100 nl1 600 crdly 1800 tabdly 2000 bs1 4000 vt1 8000 ff1
cflag 100f speed 30 csize 40 cstopb 80 cread 100 parenb 200 parodd 400 hupcl 800 clocal 100f0000 input-speed 40000000 cmspar 80000000 crtscts
lflag 1 isig 2 icanon 4 xcase 8 echo 10 echoe 20 echok 40 echonl 80 noflsh 100 tostop 200 echoctl 400 echoprt 800 echoke 1000 flusho 4000 pendin 8000 iexten 10000 extproc'
cc_names='intr quit erase kill eof time min swtch start stop susp eol rprnt discard werase lnext eol2'

# word_differs WORD GOT WANTED: the flags of WORD that differ, " WORD+NAME"
# where set and not wanted, " WORD-NAME" where wanted and clear.
word_differs() {
  word=$1 got=$2 wanted=$3
  # Split on purpose: the word's bits and names, in pairs.
  # shellcheck disable=SC2046
  set -- $(echo "$flag_names" | sed -n "s/^$1 //p")
  while [ $# -ge 2 ]; do
    bit=$((0x$1))
    if [ $((got & bit)) -ne $((wanted & bit)) ]; then
      if [ $((got & bit)) -ne 0 ]; then sign=+; else sign=-; fi
      printf ' %s%s%s' "$word" "$sign" "$2"
    fi
    shift 2
  done
}

# kept_as_found CASE NAME set|untouched: the port's whole state after the run
# NAME, against what it was before. A run that set the line ("set") may
# change only the speed, data bits, parity and stop bits, which must be 9600
# 8N1, and what binary mode clears (input and output processing, echo,
# signals, line editing), turning the receiver on; every other flag (HUPCL,
# CLOCAL, CRTSCTS, IXON among them) and every control character stay as
# found. A run that never had the port ("untouched") changes nothing.
kept_as_found() {
  after=$(stty -g -F "$port" 2>/dev/null) || after=unreadable
  before=$(cat "/tmp/$2.before")
  case "$before $after" in
  *unreadable*)
    bad "$1" "the port's state could not be read (before $2: $before; after: $after)"
    return 1
    ;;
  esac
  if [ "$3" = untouched ]; then
    [ "$after" = "$before" ] && return 0
    bad "$1" "$2 never had the port, yet its state went from $before to $after"
    return 1
  fi
  what=$1 run_name=$2
  old_ifs=$IFS
  IFS=:
  set -- $before
  i0=$1 o0=$2 c0=$3 l0=$4
  shift 4
  cc0="$*"
  set -- $after
  i1=$1 o1=$2 c1=$3 l1=$4
  shift 4
  cc1="$*"
  IFS=$old_ifs
  # Speed (output and input), data bits, stop bits and parity.
  line_bits=$((0x100f | 0x100f0000 | 0x30 | 0x40 | 0x100 | 0x200 | 0x40000000))
  differs="$(word_differs iflag $((0x$i1)) $((0x$i0 & ~0x3ea)))"
  differs="$differs$(word_differs oflag $((0x$o1)) $((0x$o0 & ~0x1)))"
  differs="$differs$(word_differs cflag $((0x$c1)) $(((0x$c0 & ~line_bits) | (0x$c1 & line_bits) | 0x80)))"
  differs="$differs$(word_differs lflag $((0x$l1)) $((0x$l0 & ~0x804b)))"
  # 9600 (B9600 is 0xd) and 8N1: 8 data bits, no parity, 1 stop bit.
  [ $((0x$c1 & 0x100f)) -eq $((0xd)) ] || differs="$differs speed code $(printf 0x%x $((0x$c1 & 0x100f))), not 9600's 0xd"
  [ $((0x$c1 & 0x170)) -eq $((0x30)) ] || differs="$differs framing not 8N1 (cflag 0x$c1)"
  if [ "$cc1" != "$cc0" ]; then
    index=1
    for cc in $cc_names; do
      was=$(echo "$cc0" | cut -d' ' -f$index)
      is=$(echo "$cc1" | cut -d' ' -f$index)
      [ "$was" = "$is" ] || differs="$differs $cc 0x$was->0x$is"
      index=$((index + 1))
    done
  fi
  [ -z "$differs" ] && return 0
  bad "$what" "after $run_name the port's settings are not as found but for 9600 8N1 in binary mode:$differs (stty -g before: $before; after: $after)"
  return 1
}

# start_in_read NAME [setsid]: starts the shipped probe as the user in the
# background and returns once it waits in read() for the reply; its process
# is $pid.
start_in_read() {
  note_state "$1"
  # su and the shell exec: $! is probe itself.
  su -s /bin/sh user -c "exec ${2:+setsid} /bin/probe" </dev/null \
    >"/tmp/$1.out" 2>"/tmp/$1.err" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
  pid=$!
  tries=0
  wait_began=$(uptime_cs)
  while [ $tries -lt $((deadline * 20)) ]; do
    if [ "$(readlink "/proc/$pid/exe")" = /bin/probe ] &&
      read -r call _ <"/proc/$pid/syscall" 2>/dev/null && [ "$call" = "$READ_SYSCALL" ]; then
      waited "the run $1 reaching its read" $wait_began
      return 0
    fi
    # A run that ended (at its open, say) waits no more.
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
    tries=$((tries + 1))
  done
  kill -KILL $pid 2>/dev/null
  wait $pid
  status=$?
  return 1
}

# never_waited CASE NAME: the failure of the run NAME, which start_in_read
# saw end or never reach its read, in the run's own words.
never_waited() {
  bad "$1" "$2 never waited for the reply: it printed '$(shown "/tmp/$2.out")' ('$(shown "/tmp/$2.err")' on standard error) and exited $status"
}

# released CASE: waits, at most the deadline, until no process has the port
# open, as the next case needs: a terminal's exclusive mode ends at its last
# close. After that it fails CASE, naming what still holds the port.
released() {
  target=$(readlink -f "$port")
  tries=0
  wait_began=$(uptime_cs)
  while [ $tries -lt $((deadline * 20)) ]; do
    holders=
    for fd in /proc/[0-9]*/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "$target" ] || continue
      holder=${fd#/proc/}
      holder=${holder%%/*}
      case "$holders" in *" $holder ("*) continue ;; esac
      holders="$holders $holder ($(tr '\0' ' ' <"/proc/$holder/cmdline" 2>/dev/null | sed 's/ $//'))"
    done
    [ -z "$holders" ] && waited "the port let go after $1" $wait_began && return 0
    sleep 0.05
    tries=$((tries + 1))
  done
  bad "$1" "the port $target was still open $deadline s after the case, by:$holders"
}

# finish PID: waits for PID to end, at most the deadline, and sets $status
# (137 where it had to be killed).
finish() {
  tries=0
  wait_began=$(uptime_cs)
  while kill -0 "$1" 2>/dev/null && [ $tries -lt $((deadline * 20)) ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1"
  status=$?
  waited "a run's end" $wait_began
}

# settings_are CASE WORD...: the guest's stty shows each WORD for the port.
settings_are() {
  what=$1
  shift
  # (stty -a also asks its output, a pipe here, for a terminal's width, and
  # says it is none.)
  shown=" $(stty -F "$port" -a 2>/dev/null | tr ';\n' '  ' | sed 's/ = /=/g; s/speed \([0-9]*\) baud/speed=\1/') "
  for word; do
    case $shown in
    *" $word "*) ;;
    *)
      bad "$what" "stty does not show $word: $shown"
      return 1
      ;;
    esac
  done
}

# registers_are CASE: the UART's registers (or, for the adapter, its last
# requests in the window found-otherwise, from the harness's trace; for a
# gadget what the host side set) say 9600 8N1.
registers_are() {
  case $REGISTERS in
  8250)
    # The line control, then the divisor latch behind it, of the UART on
    # I/O ports where sysfs says (a PC's, a PCI card's), or in memory, its
    # registers 32 bits each (Allwinner's).
    if [ -n "$UART_BASE" ]; then
      uart_byte() { echo $(($(devmem $((UART_BASE + 4 * $1)) 32) & 0xff)); }
      set_uart_byte() { devmem $((UART_BASE + 4 * $1)) 32 "$2"; }
    else
      # PORT_ROLE comes from /etc/machine, which init exports.
      # shellcheck disable=SC2154
      io=$(cat "/sys/class/tty/$PORT_main/port")
      uart_byte() { port_byte $((io + $1)); }
      set_uart_byte() { set_port_byte $((io + $1)) "$2"; }
    fi
    lcr=$(uart_byte 3)
    set_uart_byte 3 $((lcr | 0x80))
    divisor=$(($(uart_byte 0) + 256 * $(uart_byte 1)))
    set_uart_byte 3 "$lcr"
    expected=$(((UART_CLOCK + 8 * 9600) / (16 * 9600)))
    # Word length, two stop bits and parity enable (the parity's kind
    # follows -parodd, unused without parity).
    if [ $((lcr & 0x0f)) -ne 3 ] || [ "$divisor" -ne "$expected" ]; then
      bad "$1" "16550 line control $(printf 0x%02x "$lcr") (expected 8 data bits, 1 stop bit, no parity), divisor $divisor (expected $expected, 9600)"
      return 1
    fi
    registers="16550 line control $(printf 0x%02x "$lcr"), divisor $divisor"
    ;;
  pl011)
    ibrd=$(($(devmem $((UART_BASE + 0x24)) 32)))
    fbrd=$(($(devmem $((UART_BASE + 0x28)) 32)))
    lcr_h=$(($(devmem $((UART_BASE + 0x2c)) 32)))
    # The divisor in 64ths: 9600 is 156/16 on a 24 MHz clock.
    sixty_fourths=$(((UART_CLOCK * 4 + 4800) / 9600))
    expected=$((sixty_fourths >> 6))/$((sixty_fourths & 63))
    # Word length, two stop bits and parity enable.
    if [ $((lcr_h & 0x6a)) -ne $((0x60)) ] || [ "$ibrd/$fbrd" != "$expected" ]; then
      bad "$1" "PL011 LCR_H $(printf 0x%02x "$lcr_h") (expected 8 data bits, 1 stop bit, no parity), IBRD/FBRD $ibrd/$fbrd (expected $expected, 9600)"
      return 1
    fi
    registers="PL011 LCR_H $(printf 0x%02x "$lcr_h"), IBRD/FBRD $ibrd/$fbrd"
    ;;
  imx)
    ucr2=$(($(devmem $((UART_BASE + 0x84)) 32)))
    ufcr=$(($(devmem $((UART_BASE + 0x90)) 32)))
    # QEMU keeps what the driver writes to UBIR where UBRC (0xac) reads
    # back; UBIR itself reads 0 there.
    ubir=$(($(devmem $((UART_BASE + 0xac)) 32)))
    ubmr=$(($(devmem $((UART_BASE + 0xa8)) 32)))
    # The reference clock's divider (UFCR RFDIV: 0 to 5 divide by 6 to 1,
    # 6 by 7), and the rate the two baud registers make of it.
    rfdiv=$(((ufcr >> 7) & 7))
    rfdiv=$((rfdiv == 6 ? 7 : 6 - rfdiv))
    baud=$((UART_CLOCK * (ubir + 1) / (16 * (ubmr + 1) * rfdiv)))
    registers="i.MX UCR2 $(printf 0x%04x "$ucr2"), UBIR/UBMR $ubir/$ubmr, reference clock divided by $rfdiv: $baud baud"
    # Word size (8 bits), two stop bits and parity enable.
    if [ $((ucr2 & 0x160)) -ne $((0x20)) ] || ! near_9600 "$baud"; then
      bad "$1" "$registers (expected 8 data bits, 1 stop bit, no parity, 9600)"
      return 1
    fi
    ;;
  xuartps)
    mr=$(($(devmem $((UART_BASE + 0x04)) 32)))
    baudgen=$(($(devmem $((UART_BASE + 0x18)) 32)))
    bauddiv=$(($(devmem $((UART_BASE + 0x34)) 32)))
    # The clock, by 8 where MR says so, divided by BAUDGEN and BAUDDIV + 1.
    baud=$((UART_CLOCK / ((mr & 1) ? 8 : 1) / (baudgen * (bauddiv + 1))))
    registers="Cadence MR $(printf 0x%03x "$mr"), BAUDGEN/BAUDDIV $baudgen/$bauddiv: $baud baud"
    # 8 data bits (CHRL 0x), no parity (PAR 1xx), 1 stop bit (NBSTOP 00).
    if [ $((mr & 0xe4)) -ne $((0x20)) ] || ! near_9600 "$baud"; then
      bad "$1" "$registers (expected 8 data bits, 1 stop bit, no parity, 9600)"
      return 1
    fi
    ;;
  trace)
    asked=$(ask_host line found-otherwise)
    registers="the adapter was last asked for $asked"
    if [ "$asked" != "9600, parity N, data bits 8, stop bits 1" ]; then
      bad "$1" "$registers (expected 9600, parity N, data bits 8, stop bits 1)"
      return 1
    fi
    ;;
  gadget) line_on_bus "$1" found-otherwise || return 1 ;;
  *)
    bad "$1" "no way to read the registers of $DRIVER"
    return 1
    ;;
  esac
}
# near_9600 BAUD: within 1% of 9600, as a divisor of the UART's clock gives.
near_9600() {
  [ $(($1 > 9600 ? $1 - 9600 : 9600 - $1)) -le 96 ]
}
port_byte() {
  dd if=/dev/port bs=1 skip=$(($1)) count=1 2>/dev/null | od -An -tu1 | tr -d ' '
}
set_port_byte() {
  printf "\\$(printf %o "$2")" | dd of=/dev/port bs=1 seek=$(($1)) count=1 conv=notrunc 2>/dev/null
}

# The exchange on a port as the kernel made it. Caught: the port left in
# canonical mode (ICANON not cleared): the run never ends.
case_default_settings() {
  c="exchange at the kernel's default line settings"
  point_port main
  run user default && expect "$c" default 0 "$reply" && ok "$c"
}

# A port found at 19200 7E2, -clocal: after the run stty says 9600 8N1 with
# -clocal, min and time kept, and the registers (or the adapter's or the
# gadget's last request) say 9600 8N1. Caught: the open without O_NONBLOCK
# (on the 8250 it waits for a carrier that never comes); the framing left
# as found with only the speed set (16550 line control 0x1e, PL011 LCR_H
# 0x4e, the adapter last asked for parity E, data bits 7, stop bits 2,
# cdc_acm's SET_LINE_CODING 80250000020207, a chip asked for 9600 7E2); the
# speed left as found (PL011 IBRD/FBRD 78/8; where QEMU passes the speed
# on, the device hears nothing it knows and the run times out).
case_found_otherwise() {
  # On a gadget the port is found with reads that return at two bytes, so
  # the reply reaches probe in more than one read.
  found_min=0 found_time=50
  [ -z "$GADGET" ] || found_min=2 found_time=5
  c="port found at 19200 7E2, -clocal, min $found_min time $found_time"
  point_port main
  stty -F "$port" 19200 cs7 parenb -parodd cstopb -clocal min $found_min time $found_time
  # The adapter's requests during the run are the harness's to check.
  note_state found-otherwise
  window_begin found-otherwise
  run user found-otherwise
  window_end found-otherwise
  # The line the UART or the device was given is judged whatever the
  # port's state says, so a run that failed both shows both.
  expect "$c" found-otherwise 0 "$reply"
  as_found=$?
  registers_are "$c" && [ $as_found -eq 0 ] &&
    settings_are "$c" speed=9600 cs8 -parenb -cstopb -clocal min=$found_min time=$found_time &&
    ok "$c: exchange; 9600 8N1 after ($registers), the rest as found"
  # The next case finds the port as the kernel made it, whatever this run left.
  stty -F "$port" 9600 cs8 -parenb -cstopb clocal min 1 time 0
}

# Start and stop characters undefined stay undefined after the run.
case_flow_characters_undefined() {
  c="port found with start and stop characters undefined"
  point_port main
  stty -F "$port" start undef stop undef
  run user flow-undefined
  expect "$c" flow-undefined 0 "$reply" && settings_are "$c" start=\<undef\> stop=\<undef\> && ok "$c"
  stty -F "$port" start ^Q stop ^S
}

# A device at 19200 hears probe's query garbled: the speed reaches the
# wire. Caught: the speed left as found (probe gets the clean reply, the
# device heard only clean queries: the harness's fast_device_heard).
case_device_at_19200() {
  c="device at 19200"
  point_port fast
  # First the device itself, from a port at its speed.
  stty -F "$port" 19200 raw -echo min 0 time 10
  # The read ends by the port's own time-out (time 10, 1 s without a byte):
  # no helper of timeout's holds the port after it.
  exec 8<>"$port"
  printf '?' >&8
  heard=$(head -c 6 <&8 8<&-)
  exec 8<&-
  if [ "$heard" != 'HELLO!' ]; then
    bad "$c" "the device does not answer a port at 19200: '$heard'"
    return
  fi
  # The port is found at the device's speed: probe's 9600 must reach the wire.
  run user fast
  expect "$c" fast 255 "ReadFile() timed out" && ok "$c: the query reaches it garbled, no answer"
}

# Ctrl-C (SIGINT under job control, as from a terminal) ends a run waiting
# for a silent device, while another program holds the port, and the next
# run opens the port. Caught: no release in the signal handler (the next
# run prints CreateFile() failed).
case_interrupted() {
  c="silent device, Ctrl-C"
  point_port silent
  # Another program keeps the port open, so a release that did not happen
  # would still be in force for the next run.
  exec 7<>"$port"
  # As from a terminal: job control, so that SIGINT is not ignored.
  set -m
  start_in_read interrupted
  started=$?
  set +m
  if [ $started -ne 0 ]; then
    never_waited "$c" interrupted
    exec 7<&-
    return
  fi
  kill -INT $pid
  finish $pid
  # Ended by SIGINT (status 130), saying nothing.
  if expect "$c" interrupted 130; then
    stty -F "$port" min 0 time 5
    run user after-interrupt
    expect "$c" after-interrupt 255 "ReadFile() timed out" && ok "$c: ends by SIGINT; the next run opens the port"
    stty -F "$port" min 1 time 0
  fi
  exec 7<&-
}

# A second run fails at its open, as the user and as root; cat, which
# claims nothing, is refused too (case_plain_opener). Caught: no flock()
# and no check of the exclusive flag (as root the second run opens the
# port and waits); flock() without exclusive mode (cat reads until killed).
case_two_at_once() {
  c="two runs at once"
  point_port silent
  if ! start_in_read first; then
    never_waited "$c" first
    return
  fi
  run user second-user && expect "$c" second-user 255 "CreateFile() failed" &&
    run root second-root && expect "$c (as root)" second-root 255 "CreateFile() failed" &&
    ok "$c: the second fails at the open, as a user and as root"
  # A program that claims nothing (cat, as the ordinary user) is refused
  # too: the kernel's exclusive mode, not only flock(), which cat never asks.
  d="plain opener while probe holds the port"
  report=case_plain_opener
  run user plain-opener cat "$port"
  if [ "$status" -eq 137 ]; then
    bad "$d" "cat opened the port and read from it until killed"
  elif [ "$status" -eq 0 ] || [ -s /tmp/plain-opener.out ] ||
    ! grep -qF "can't open '$port': Device or resource busy" /tmp/plain-opener.err; then
    bad "$d" "cat was not refused with EBUSY: it printed '$(shown /tmp/plain-opener.out)', '$(shown /tmp/plain-opener.err)' on standard error, and exited $status"
  elif kept_as_found "$d" plain-opener untouched; then
    ok "$d: cat is refused, '$(cat /tmp/plain-opener.err)'"
  fi
  kill -TERM $pid
  finish $pid
  report=case_two_at_once
  expect "$c" first 143
}

# A run started as a session leader does not take the port as its
# controlling terminal. Caught: the open without O_NOCTTY (tty_nr set).
case_session_leader() {
  c="started as a session leader"
  point_port silent
  if ! start_in_read leader setsid; then
    never_waited "$c" leader
    return
  fi
  read -r _ _ _ _ _ session terminal _ <"/proc/$pid/stat"
  if [ "$session" != "$pid" ]; then
    bad "$c" "setsid did not make it a session leader (session $session)"
  elif [ "$terminal" -ne 0 ]; then
    bad "$c" "the port became its controlling terminal (tty_nr $terminal)"
  else
    ok "$c: the port is not its controlling terminal"
  fi
  kill -TERM $pid
  finish $pid
  expect "$c" leader 143
}


# The adapter (or the gadget) pulled out during the read ends the run at
# once with ReadFile() failed, exit 255, its lock files given back.
# Caught: a read of 0 bytes taken for a time-out (ReadFile() timed out on
# the FTDI adapter); the lock files kept at the exit.
case_adapter_pulled() {
  c="adapter pulled out during the read"
  point_port silent
  if ! start_in_read pulled; then
    never_waited "$c" pulled
    return
  fi
  before=$(uptime_cs)
  if [ -n "$GADGET" ]; then device_unplug; else ask_host pull "$USB_PULL"; fi
  finish $pid
  took=$(($(uptime_cs) - before))
  ended="ReadFile() failed"
  # A device that goes away may end the read as a hang-up or as no bytes.
  if [ -n "$GADGET" ] && [ "$(cat /tmp/pulled.out)" = "ReadFile() timed out" ]; then
    ended="ReadFile() timed out"
  fi
  expect "$c" pulled 255 "$ended" gone || return
  if [ $took -gt $((at_once * 100)) ]; then
    bad "$c" "ended $took cs after the pull (more than $at_once s)"
  elif [ -n "$(ls /var/lock/)" ]; then
    bad "$c" "the lock files were not given back: $(ls /var/lock/)"
  else
    ok "$c: $ended, exit 255, within $took cs, the lock files given back"
  fi
}

# The reply in six pieces, 50 ms apart. Caught: the reply taken from one
# read ("H", "48").
case_reply_in_pieces() {
  c="reply in six pieces, 50 ms apart"
  point_port pieces
  run user pieces && expect "$c" pieces 0 "$reply" && ok "$c"
}

# A reply of more than six bytes: the first six only.
case_reply_longer() {
  c="reply of more than six bytes"
  point_port long
  run user long && expect "$c" long 0 "$reply" && ok "$c: the first six"
}

# The requests of one run, probe beside the C baseline, each from the same
# port settings, cooked as the kernel makes the port: the usual 9600 8N1,
# and another speed and framing, where the line itself has to change.
# Counted in QEMU's trace by the harness, or on a gadget here. One case
# each: request_count_9600-8N1, request_count_19200-7E2.
# Caught: the settings applied twice (10 and 12 requests against 9 and 11
# on the FTDI adapter); HUPCL cleared (one modem-control and one
# flow-control request fewer).
bench_requests() {
  c="request count"
  point_port main
  for found in 9600-8N1 19200-7E2; do
    report=request_count_$found
    for program in probe baseline; do
      # As the kernel makes the port, cooked (its modem and flow-control
      # flags too, whatever a run before left).
      stty -F "$port" sane 9600 cs8 -parenb -cstopb clocal hupcl -crtscts ixon -ixoff \
        min 1 time 0
      [ $found = 9600-8N1 ] || stty -F "$port" 19200 cs7 parenb -parodd cstopb
      note_state "bench-$program-$found"
      window_begin "bench-$program-$found"
      # The baseline is told the port; probe finds it as COM4.
      if [ $program = probe ]; then
        run user "bench-$program-$found" /bin/probe
      else
        run user "bench-$program-$found" /bin/baseline "$port"
      fi
      window_end "bench-$program-$found"
      expect "$c" "bench-$program-$found" 0 "$reply"
    done
    if [ -n "$GADGET" ]; then
      probe_requests=$(usbmon_count "bench-probe-$found")
      baseline_requests=$(usbmon_count "bench-baseline-$found")
      device=device
    else
      probe_requests=$(ask_host count "bench-probe-$found")
      baseline_requests=$(ask_host count "bench-baseline-$found")
      device=adapter
    fi
    echo "vm: $on: requests to the $device in one run from a port at $found: probe $probe_requests; C baseline $baseline_requests"
    if [ "$probe_requests" != "$baseline_requests" ]; then
      bad "$c" "from a port at $found probe's requests are not the C baseline's: probe $probe_requests; C baseline $baseline_requests"
    else
      ok "$c from a port at $found: probe's requests are the C baseline's"
    fi
  done
}

# cases_of ROLE: the cases of ROLE's device, in order ("udev": the udev
# cases, guest/udev.sh), each a function of that name; reports_of CASE: the
# cases it reports, its own name but for those that report more than one.
cases_of() {
  case $1 in
  main)
    echo case_default_settings case_found_otherwise case_flow_characters_undefined
    [ -z "$USB_PULL" ] || echo bench_requests
    ;;
  fast) echo case_device_at_19200 ;;
  pieces) echo case_reply_in_pieces ;;
  long) echo case_reply_longer ;;
  resets) echo case_dtr_reset ;;
  silent)
    echo case_interrupted case_two_at_once case_session_leader
    [ -z "$USB_PULL" ] || echo case_adapter_pulled
    ;;
  # The FTDI machine's legacy device is the udev cases' ttyS3.
  legacy) ;;
  udev) echo udev_start udev_syntax udev_unedited udev_edited udev_removed ;;
  *) echo "vm: FAIL $on: no cases for the role $1" >&2 ;;
  esac
}
reports_of() {
  case $1 in
  case_two_at_once) echo case_two_at_once case_plain_opener ;;
  bench_requests) echo request_count_9600-8N1 request_count_19200-7E2 ;;
  *) echo "$1" ;;
  esac
}
groups="$ROLES${UDEV:+ udev}"
# state_plan: the plan, before the first case: what every group will
# report. The harness checks it against the machine table's.
state_plan() {
  for group in $groups; do
    planned=
    for case in $(cases_of "$group"); do
      planned="$planned $(reports_of "$case")"
    done
    echo "vm: plan $group:$planned"
  done
}
seconds() { printf '%d.%02d s' $(($1 / 100)) $(($1 % 100)); }

# The harness's own tests source the functions above alone.
[ -z "${VM_CASES_FUNCTIONS_ONLY:-}" ] || return 0

echo "vm: cases on $on (machine $MACHINE)"
state_plan
[ -z "$UDEV" ] || . /udev.sh
for group in $groups; do
  eval node=\$PORT_$group
  if [ "$group" = udev ]; then
    # The udev cases meet the main device, plugged in again after the pull.
    [ -z "$GADGET" ] || device_role main || bad "the main device" "no device for the udev cases"
  elif [ -z "$node" ]; then
    bad "the $group device" "no port: its cases cannot run"
    continue
  elif [ "$node" = gadget ] && ! device_role $group; then
    bad "the $group device" "no device"
    continue
  fi
  # Each case begins once the one before has let go of its port.
  for case in $(cases_of $group); do
    port=
    report=$case
    $case
    [ -n "$port" ] && released "$c"
    report=
  done
done
# udev.sh set udev_began at udevd's start.
# shellcheck disable=SC2154
[ -z "$UDEV" ] || echo "vm: $on: the udev cases took $(($(uptime_cs) - udev_began)) cs, udevd's start and settle included"
udev_longest=
[ -z "$UDEV" ] || udev_longest="; udev's longest $(seconds $longest_udev), of $UDEV_BOUND s"
echo "vm: $on: the longest wait took $(seconds $longest_wait) ($longest_what), of a bound of $deadline s$udev_longest"
echo "vm: done"
