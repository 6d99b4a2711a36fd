# shellcheck shell=sh disable=SC2034,SC2154
# (It shares variables with cases.sh, the gadget's script and /etc/machine,
# which init exports.)
# The udev cases, on the machines that run Debian's own udev (UDEV=1 in
# /etc/machine): sourced by cases.sh, with its helpers, which runs each case
# (udev_start, udev_syntax, udev_unedited, udev_edited, udev_removed) after
# the devices' cases. The
# harness puts systemd-udevd and udevadm from Debian's udev package in the
# machine, with Debian's rules and the libraries they link against, and the
# example rule file as the package installs it, /99-com4.rules here. Each
# case installs the example in /etc/udev/rules.d as a user would, edited or
# not, applies it with udevadm and runs the shipped probe as the ordinary
# user. PORT_legacy names the PC's own fourth 16550, where the machine has
# one, whose device answers "ttyS3!".

example=/99-com4.rules
rule=/etc/udev/rules.d/99-com4.rules

# What probe reaches with no /dev/COM4: the fourth legacy port where there is
# one, and on a board without one nothing.
if [ -n "$PORT_legacy" ]; then
  fallback="probe reaches the 8250's ttyS3"
  fallback_status=0
  fallback_output='ttyS3!
74 74 79 53 33 21 '
else
  fallback="probe prints CreateFile() failed"
  if [ -e /dev/ttyS3 ]; then
    fallback="$fallback: the 8250 driver's ttyS3 has no UART"
  else
    fallback="$fallback: there is no /dev/ttyS3"
  fi
  fallback_status=255
  fallback_output='CreateFile() failed'
  # A ttyS3 with no UART behind it has no settings to keep.
  fallback_gone=gone
fi

# apply: what a user runs after changing a rule, then waits for udev to
# finish, as the boot does.
apply() {
  apply_began=$(uptime_cs)
  udevadm control --reload &&
    udevadm trigger &&
    udevadm settle --timeout=$UDEV_BOUND &&
    waited "udevadm trigger and settle" $apply_began udev
}

# The line of the example under the comment that starts with $1, uncommented
# and with the device's serial number put in, as a user edits it (a line
# that names the USB port instead gets the port's path, $3).
edit_example() {
  sed -e "/^# $1/,/^#SUBSYSTEM/s/^#SUBSYSTEM/SUBSYSTEM/" \
    -e "s/YOUR-[A-Z]*-SERIAL/$2/" -e "s/YOUR-USB-PORTS-PATH/${3:-}/" "$example" >"$rule"
}

# Each case after udev_start runs only once udev is up ($udev_up): without
# it, it never reports, and so fails.
udev_up=
udev_start() {
  udev_began=$(uptime_cs)
  c="udev: systemd-udevd with Debian's rules, trigger and settle"
  mkdir -p /run /etc/udev/rules.d
  mount -t tmpfs -o mode=755 tmpfs /run
  # A hand-made link from the cases before: udev is to make its own.
  rm -f /dev/COM4
  before=$(uptime_cs)
  /lib/systemd/systemd-udevd --daemon || {
    bad "$c" "systemd-udevd did not start"
    return 1
  }
  if ! timeout -s KILL $UDEV_BOUND sh -c 'udevadm trigger --type=subsystems --action=add &&
      udevadm trigger --type=devices --action=add && udevadm settle --timeout='$UDEV_BOUND; then
    bad "$c" "udevadm trigger or settle failed or took longer than $UDEV_BOUND s"
    return 1
  fi
  took=$(($(uptime_cs) - before))
  waited "udevd's start, trigger and settle" $before udev
  udev_up=1
  ok "$c: udev $(udevadm --version) up and settled in $took cs"
}

# Caught: "=" for "==" in the CP210x line ("Invalid operator for ATTRS").
udev_syntax() {
  [ -n "$udev_up" ] || return
  c="udev: the example's rules, all uncommented, pass udevadm test"
  sed 's/^#SUBSYSTEM/SUBSYSTEM/' "$example" >"$rule"
  rules=$(grep -c '^SUBSYSTEM' "$rule")
  # udevadm test reads every rules file and names each line it refuses,
  # FILE:LINE and why.
  timeout -s KILL $UDEV_BOUND udevadm test --action=add "/sys/class/tty/$PORT_main" >/tmp/udevadm-test.out 2>&1
  refused=$(grep "^$rule:" /tmp/udevadm-test.out)
  if ! grep -q "^Reading rules file: $rule" /tmp/udevadm-test.out; then
    bad "$c" "udevadm test did not read $rule: $(tail -3 /tmp/udevadm-test.out | tr '\n' '|')"
  elif [ -n "$refused" ]; then
    bad "$c" "udevadm test refuses: $(echo "$refused" | tr '\n' '|')"
  else
    ok "$c: $rules rules read, none refused"
  fi
  rm -f "$rule"
}

# reaches_fallback CASE NAME: the rules just applied make no /dev/COM4, and
# the run NAME reaches what probe finds without one.
reaches_fallback() {
  if [ -e /dev/COM4 ] || [ -L /dev/COM4 ]; then
    bad "$1" "/dev/COM4 is there: $(ls -l /dev/COM4)"
    return 1
  fi
  port=/dev/ttyS3
  run user "$2" && expect "$1" "$2" $fallback_status "$fallback_output" ${fallback_gone:-}
}

udev_unedited() {
  [ -n "$udev_up" ] || return
  c="udev: the example rule copied unedited matches nothing"
  cp "$example" "$rule"
  if ! apply; then
    bad "$c" "udevadm failed"
  elif reaches_fallback "$c" unedited; then
    ok "$c: no /dev/COM4; $fallback"
  fi
}

# udev_edited_line NAME LINE SERIAL: the example's LINE (the comment above it)
# made active, with SERIAL (or the USB port's path) put in: /dev/COM4 is
# the main port.
udev_edited_line() {
  c=$1
  # What the line that was made active matches the device by.
  used() { grep '^SUBSYSTEM' "$rule" | grep -qF "$1"; }
  path=$(udevadm info -q property -n "/dev/$PORT_main" | sed -n 's/^ID_PATH=//p')
  edit_example "$2" "$3" "$path"
  if ! apply; then
    bad "$c" "udevadm failed"
  elif [ "$(readlink -f /dev/COM4)" != "/dev/$PORT_main" ]; then
    bad "$c" "/dev/COM4 is not a link to $PORT_main: $(ls -l /dev/COM4 2>&1); the rule: $(grep '^SUBSYSTEM' "$rule")"
  elif ! udevadm info -q property -n "/dev/$PORT_main" | grep -qx ID_MM_DEVICE_IGNORE=1; then
    bad "$c" "the line does not keep ModemManager off the port: no ID_MM_DEVICE_IGNORE=1 in $(udevadm info -q property -n "/dev/$PORT_main" | grep ^ID_MM || echo "its properties")"
  else
    port=/dev/COM4
    run user edited && expect "$c" edited 0 "$reply" &&
      ok "$c: the device behind it answers the ordinary user's probe ($PORT_main $(stat -c '%A %U:%G' "/dev/$PORT_main")$(used 'ATTRS{serial}' && echo ", serial $3")$(used 'ENV{ID_PATH}' && echo ", USB port $path"))"
  fi
}

udev_removed() {
  [ -n "$udev_up" ] || return
  c="udev: the rule removed, no /dev/COM4"
  rm -f "$rule"
  if ! apply; then
    bad "$c" "udevadm failed"
  elif reaches_fallback "$c" removed; then
    ok "$c: $fallback, as before"
  fi
}

# udev_edited: the example's line for the main device made active.
# Each edited line makes /dev/COM4 of the main port, with
# ID_MM_DEVICE_IGNORE=1. Caught: the example's vendor wrong (0404 for FTDI,
# 2342 for the board, 1a87 for the CH340, product 2304 for the PL2303: no
# /dev/COM4); ttyAMA1 for ttyAMA0; a line without ID_MM_DEVICE_IGNORE.
udev_edited() {
  [ -n "$udev_up" ] || return
  # The device's serial number, where udevadm info -a shows it first.
  serial=$(udevadm info -a -n "/dev/$PORT_main" | sed -n 's/^ *ATTRS{serial}=="\(.*\)"$/\1/p' | head -1)
  case $PORT_main in
  ttyUSB* | ttyACM*)
    if [ -n "$GADGET" ]; then
      # The gadget's script names the example's line for its device.
      udev_edited_line "udev: /dev/COM4 -> $PORT_main from the example rule's $device_name line" "$udev_line" "$serial"
    else
      udev_edited_line "udev: /dev/COM4 -> $PORT_main from the example rule's FTDI line" "An FTDI adapter" "$serial"
    fi
    ;;
  *)
    udev_edited_line "udev: /dev/COM4 -> $PORT_main from the example rule's line for a board's UART" "A board's own UART" ""
    ;;
  esac
}
