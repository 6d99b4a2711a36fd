# The cases, run by the test machine's init with the shipped probe as
# /bin/probe. Each port the machine has plays one device: "main" answers
# every query at 9600 8N1, "fast" answers at 19200 8N1, "silent" answers
# nothing. A case links /dev/COM4 to its device as the example udev rule
# would, and leaves the kernel's /dev/ttyS3 as it is; the 8250's own fourth
# UART is found as /dev/ttyS3 itself, with no /dev/COM4.
# Each case reports one line: "vm: ok ..." or "vm: FAIL ...: why". A line
# "@@ WHAT" asks the harness on the host to act (begin or end a window of
# the adapter's trace, pull the adapter out); it answers with one line.

reply='HELLO!
48 45 4c 4c 4f 21 '

# Each result names the driver and the machine's architecture, and its
# board where it is one.
on="$DRIVER on ${MACHINE%%-*}${BOARD:+ ($BOARD)}"
ok() { echo "vm: ok   $on: $1"; }
bad() { echo "vm: FAIL $on: $1: $2"; }
ask_host() {
  echo "@@ $*"
  read -r _
}

# Every program a case starts ends within this many seconds, or the case
# fails saying so.
deadline=10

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

# run WHO NAME [COMMAND]: runs the shipped probe (or COMMAND) to its end, as
# WHO (root, or the ordinary user, whose only right to the port is the group
# dialout), with the deadline; its output is in /tmp/NAME.out and
# its exit status in $status.
run() {
  who=$1
  name=$2
  shift 2
  [ $# -gt 0 ] || set -- /bin/probe
  if [ "$who" = user ]; then
    timeout -s KILL $deadline su -s /bin/sh user -c "exec $*" </dev/null >"/tmp/$name.out" 2>&1
  else
    timeout -s KILL $deadline "$@" </dev/null >"/tmp/$name.out" 2>&1
  fi
  status=$?
}

# expect CASE NAME STATUS OUTPUT: the run NAME ended with STATUS and printed
# exactly OUTPUT (and a line end).
expect() {
  if [ "$status" -eq 137 ]; then
    bad "$1" "$2 did not end within $deadline s"
    return 1
  fi
  got=$(cat "/tmp/$2.out")
  if [ "$status" -ne "$3" ] || [ "$got" != "$4" ]; then
    bad "$1" "$2 printed '$(echo "$got" | tr '\n' '|')' and exited $status, not '$(echo "$4" | tr '\n' '|')' and $3"
    return 1
  fi
}

# start_in_read NAME [setsid]: starts the shipped probe as the user in the
# background and returns once it waits in read() for the reply; its process
# is $pid.
start_in_read() {
  # su and the shell exec: $! is probe itself.
  su -s /bin/sh user -c "exec ${2:+setsid} /bin/probe" </dev/null >"/tmp/$1.out" 2>&1 &
  pid=$!
  tries=0
  while [ $tries -lt $((deadline * 20)) ]; do
    if [ "$(readlink "/proc/$pid/exe")" = /bin/probe ] &&
      read -r call _ <"/proc/$pid/syscall" 2>/dev/null && [ "$call" = "$READ_SYSCALL" ]; then
      return 0
    fi
    sleep 0.05
    tries=$((tries + 1))
  done
  kill -KILL $pid 2>/dev/null
  return 1
}

# finish PID: waits for PID to end, at most the deadline, and sets $status
# (137 where it had to be killed).
finish() {
  tries=0
  while kill -0 "$1" 2>/dev/null && [ $tries -lt $((deadline * 20)) ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1"
  status=$?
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
# requests, which the harness checks) say 9600 8N1.
registers_are() {
  registers="the adapter's requests, which the harness checks"
  case $REGISTERS in
  8250)
    # The line control, then the divisor latch behind it, of the UART on
    # I/O ports where sysfs says (a PC's, a PCI card's), or in memory, its
    # registers 32 bits each (Allwinner's).
    if [ -n "$UART_BASE" ]; then
      uart_byte() { echo $(($(devmem $((UART_BASE + 4 * $1)) 32) & 0xff)); }
      set_uart_byte() { devmem $((UART_BASE + 4 * $1)) 32 "$2"; }
    else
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
  trace) ;;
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

case_default_settings() {
  c="exchange at the kernel's default line settings"
  point_port main
  run user default && expect "$c" default 0 "$reply" && ok "$c"
}

case_found_otherwise() {
  c="port found at 19200 7E2, -clocal, min 0 time 50"
  point_port main
  stty -F "$port" 19200 cs7 parenb -parodd cstopb -clocal min 0 time 50
  # The adapter's requests during the run are the harness's to check.
  ask_host begin found-otherwise
  run user found-otherwise
  ask_host end found-otherwise
  expect "$c" found-otherwise 0 "$reply" &&
    registers_are "$c" &&
    settings_are "$c" speed=9600 cs8 -parenb -cstopb -clocal min=0 time=50 &&
    ok "$c: exchange; 9600 8N1 after ($registers), the rest as found"
  # The next case finds the port as the kernel made it, whatever this run left.
  stty -F "$port" 9600 cs8 -parenb -cstopb clocal min 1 time 0
}

case_flow_characters_undefined() {
  c="port found with start and stop characters undefined"
  point_port main
  stty -F "$port" start undef stop undef
  run user flow-undefined
  expect "$c" flow-undefined 0 "$reply" && settings_are "$c" start=\<undef\> stop=\<undef\> && ok "$c"
  stty -F "$port" start ^Q stop ^S
}

case_device_at_19200() {
  c="device at 19200"
  point_port fast
  # First the device itself, from a port at its speed.
  stty -F "$port" 19200 raw -echo min 0 time 10
  exec 8<>"$port"
  printf '?' >&8
  heard=$(timeout -s KILL $deadline head -c 6 <&8)
  exec 8<&-
  if [ "$heard" != 'HELLO!' ]; then
    bad "$c" "the device does not answer a port at 19200: '$heard'"
    return
  fi
  # The port is found at the device's speed: probe's 9600 must reach the wire.
  run user fast
  expect "$c" fast 255 "ReadFile() timed out" && ok "$c: the query reaches it garbled, no answer"
}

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
    bad "$c" "probe never waited for the reply"
    exec 7<&-
    return
  fi
  kill -INT $pid
  finish $pid
  if [ "$status" -ne 130 ]; then
    bad "$c" "exit status $status, not the end by SIGINT (130)"
  else
    stty -F "$port" min 0 time 5
    run user after-interrupt
    expect "$c" after-interrupt 255 "ReadFile() timed out" && ok "$c: ends by SIGINT; the next run opens the port"
    stty -F "$port" min 1 time 0
  fi
  exec 7<&-
}

case_two_at_once() {
  c="two runs at once"
  point_port silent
  if ! start_in_read first; then
    bad "$c" "the first run never waited for the reply"
    return
  fi
  run user second-user && expect "$c" second-user 255 "CreateFile() failed" &&
    run root second-root && expect "$c (as root)" second-root 255 "CreateFile() failed" &&
    ok "$c: the second fails at the open, as a user and as root"
  kill -TERM $pid
  finish $pid
}

case_session_leader() {
  c="started as a session leader"
  point_port silent
  if ! start_in_read leader setsid; then
    bad "$c" "probe never waited for the reply"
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
}

uptime_cs() {
  read -r up _ </proc/uptime
  echo "${up%.*}${up#*.}"
}

case_adapter_pulled() {
  c="adapter pulled out during the read"
  point_port silent
  if ! start_in_read pulled; then
    bad "$c" "probe never waited for the reply"
    return
  fi
  before=$(uptime_cs)
  ask_host pull "$USB_PULL"
  finish $pid
  took=$(($(uptime_cs) - before))
  expect "$c" pulled 255 "ReadFile() failed" || return
  if [ $took -gt 200 ]; then
    bad "$c" "ended $took cs after the pull"
  else
    ok "$c: ReadFile() failed, exit 255, within $took cs"
  fi
}

# The requests of one run, probe beside the C baseline, each from the same
# port settings: the usual defaults, and another speed and framing, where
# the line itself has to change; the harness counts them in the trace.
bench_requests() {
  point_port main
  for found in 9600-8N1 19200-7E2; do
    for program in probe baseline; do
      stty -F "$port" sane 9600 cs8 -parenb -cstopb clocal min 1 time 0
      [ $found = 9600-8N1 ] || stty -F "$port" 19200 cs7 parenb -parodd cstopb
      ask_host begin "bench-$program-$found"
      # The baseline is told the port; probe finds it as COM4.
      if [ $program = probe ]; then
        run user bench-probe /bin/probe
      else
        run user bench-baseline /bin/baseline "$port"
      fi
      ask_host end "bench-$program-$found"
      expect "request count" "bench-$program" 0 "$reply"
    done
  done
}

echo "vm: cases on $on (machine $MACHINE)"
for role in main fast silent; do
  eval node=\$PORT_$role
  [ -n "$node" ] || continue
  case $role in
  main)
    case_default_settings
    case_found_otherwise
    case_flow_characters_undefined
    [ -n "$USB_PULL" ] && bench_requests
    ;;
  fast) case_device_at_19200 ;;
  silent)
    case_interrupted
    case_two_at_once
    case_session_leader
    [ -n "$USB_PULL" ] && case_adapter_pulled
    ;;
  esac
done
[ -z "$UDEV" ] || . /udev.sh
echo "vm: done"
