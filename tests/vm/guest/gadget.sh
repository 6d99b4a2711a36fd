# shellcheck shell=sh
# USB gadgets in the test machine, for the machines whose device is the far
# side of a USB cable: dummy_hcd gives the guest a host controller and a
# device controller (UDC) joined in software, a configfs gadget on that UDC
# is the device, and the host side's real driver (cdc_acm, cp210x, ...)
# makes the port probe opens. Sourced by cases.sh (with its helpers: bad,
# deadline) on the machines with GADGET=NAME in /etc/machine, then the
# script for that gadget, /gadget-NAME.sh.
#
# Functions for the gadget scripts (each returns non-zero on failure, after
# saying why on standard output as "vm: gadget: ..."):
#
#   device_behaviour ROLE
#     the options (tests/vm/devices/behaviour.h, the simulator's) of the
#     device each gadget plays for ROLE.
#   gadget_make NAME VENDOR PRODUCT BCDDEVICE SERIAL FUNCTION
#     makes the gadget NAME (not bound): device descriptor idVendor VENDOR,
#     idProduct PRODUCT, bcdDevice BCDDEVICE (each 0xNNNN), English strings
#     (manufacturer "probe tests", product NAME, serial number SERIAL; an
#     empty SERIAL gives the device no serial number string), one
#     configuration c.1, and the one function FUNCTION in it: "acm.N" (the
#     kernel's CDC-ACM function, its gadget tty /dev/ttyGSn) or "ffs.ID"
#     (FunctionFS: mounted by gadget_make on /dev/ffs-ID, where a program of
#     ours writes the descriptors to ep0 before the gadget is bound).
#   gadget_bind NAME
#     plugs the gadget in: binds it to the dummy UDC. A FunctionFS gadget
#     binds only once its program has written its descriptors: wait for
#     /dev/ffs-ID/ep1 first.
#   gadget_unbind NAME
#     unplugs it: the host side sees the device go away at once.
#   gadget_host_tty NAME
#     waits (at most the deadline) for the host side's tty of the plugged-in
#     gadget, under sysfs's device, and for its node in /dev, gives the node
#     to the group dialout with mode 660 (as Debian's udev does; on the
#     udev machines udevd does it too), and prints its name (ttyACM0,
#     ttyUSB0, ...).
#   gadget_remove NAME
#     unbinds and removes the gadget, its function and its configuration.
#   gadget_tty_gone TTY
#     waits (at most the deadline) until /dev/TTY is gone, as after an unplug.
#
#   usbmon_begin NAME
#     starts recording what the host sends and receives on the dummy
#     controller's bus (the usbmon text interface, debugfs's
#     usb/usbmon/Nu), and returns once the recording has begun.
#   usbmon_end NAME
#     ends it once every event up to now is in /tmp/usbmon-NAME (the raw
#     text, one event a line).
#   usbmon_control NAME
#     prints the control requests to the device (the root hub's own left
#     out) in /tmp/usbmon-NAME, one a line, in the order sent:
#       bmRequestType bRequest wValue wIndex wLength DATA
#     each in hex as usbmon gives them (2, 2, 4, 4 and 4 digits), DATA the
#     bytes sent (OUT) or received (IN) as one run of hex digits ("-" for
#     none); e.g. SET_LINE_CODING at 9600 8N1: "21 20 0000 0000 0007
#     80250000000008". A grep of these lines is a check of the bus.
#
# What a gadget script (/gadget-NAME.sh) gives cases.sh:
#
#   device_role ROLE    makes the device for ROLE (main, pieces, long,
#                       silent) present and answering as that role does
#                       (main: HELLO! at once; pieces: HELLO! in pieces;
#                       long: more than six bytes; silent: nothing), and sets
#                       PORT_ROLE to the host side's tty name
#   device_unplug       takes the device away in the middle of a run (the
#                       gadget unbound, its program ended)
#   device_window_begin NAME, device_window_end NAME
#                       mark the window NAME (after usbmon_begin, after
#                       usbmon_end) in what the device itself saw
#   line_on_bus CASE NAME
#                       judges the line the host asked for in the window
#                       NAME (on the bus, or as the chip decoded it): 9600
#                       8N1, else fails CASE with what it was; sets
#                       $registers to what it saw
#   request_names       "KEY NAME ...": a name for each control request
#                       by bmRequestType and bRequest (KEY "2120"), for the
#                       request count
#   device_name         what the results call the device ("CDC-ACM")
#   udev_line           the start of the comment above the example rule's
#                       line for this device (on the udev machines; its
#                       serial number is read from udevadm info -a, as a
#                       user would)

gadget_configfs=/sys/kernel/config/usb_gadget
usbmon_pid=

# The harness shows the console's "vm: " lines, so a failure's reason too.
# Each role's device, on every gadget: the reply at once, in six pieces 50
# ms apart, longer than six bytes, or none.
device_behaviour() {
  case $1 in
  main | fast | resets) echo "--reply-text HELLO!" ;;
  pieces) echo "--reply-text HELLO! --pieces 1,1,1,1,1,1 --pause 50" ;;
  long) echo "--reply-text HELLO!MORE" ;;
  silent) echo "--silent" ;;
  esac
}

gadget_say() {
  echo "vm: gadget: $*"
  return 1
}

# gadget_wait_ready LOG PID WHAT: waits until the device program PID has
# written "ready" to LOG, its own output; fails saying what it wrote when it
# ends first or the deadline passes.
gadget_wait_ready() {
  tries=0
  until grep -qx ready "$1" 2>/dev/null; do
    # cases.sh's bound.
    # shellcheck disable=SC2154
    if [ $tries -ge $((deadline * 20)) ] || ! kill -0 "$2" 2>/dev/null; then
      gadget_say "$3 did not start: $(cat "$1" 2>/dev/null)"
      return 1
    fi
    sleep 0.05
    tries=$((tries + 1))
  done
}

# gadget_wait_end PID: waits, up to the deadline, until the device program
# PID has ended by itself (its gadget unbound).
gadget_wait_end() {
  tries=0
  while kill -0 "$1" 2>/dev/null && [ $tries -lt $((deadline * 20)) ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
}

# Mounted once: configfs for the gadgets, debugfs for usbmon.
gadget_mounts() {
  [ -d "$gadget_configfs" ] || mount -t configfs none /sys/kernel/config ||
    gadget_say "configfs did not mount" || return 1
  [ -d /sys/kernel/debug/usb ] || mount -t debugfs none /sys/kernel/debug ||
    gadget_say "debugfs did not mount" || return 1
}

gadget_make() {
  gadget_mounts || return 1
  g=$gadget_configfs/$1
  mkdir "$g" || gadget_say "no gadget $1 in configfs" || return 1
  echo "$2" >"$g/idVendor" && echo "$3" >"$g/idProduct" && echo "$4" >"$g/bcdDevice" &&
    echo 0x0200 >"$g/bcdUSB" && mkdir "$g/strings/0x409" &&
    echo "probe tests" >"$g/strings/0x409/manufacturer" &&
    echo "$1" >"$g/strings/0x409/product" &&
    mkdir "$g/configs/c.1" "$g/configs/c.1/strings/0x409" &&
    echo "$1" >"$g/configs/c.1/strings/0x409/configuration" &&
    echo 100 >"$g/configs/c.1/MaxPower" ||
    gadget_say "the gadget $1's descriptors could not be written" || return 1
  [ -z "$5" ] || echo "$5" >"$g/strings/0x409/serialnumber" ||
    gadget_say "the gadget $1's serial number could not be written" || return 1
  mkdir "$g/functions/$6" || gadget_say "no function $6 (its module not loaded?)" || return 1
  ln -s "$g/functions/$6" "$g/configs/c.1/" || gadget_say "the function $6 not in c.1" || return 1
  case $6 in
  ffs.*)
    mkdir -p "/dev/ffs-${6#ffs.}"
    mount -t functionfs "${6#ffs.}" "/dev/ffs-${6#ffs.}" ||
      gadget_say "FunctionFS ${6#ffs.} did not mount" || return 1
    ;;
  esac
}

gadget_bind() {
  udc=$(ls /sys/class/udc | head -1)
  [ -n "$udc" ] || gadget_say "no UDC (dummy_hcd not loaded?)" || return 1
  echo "$udc" >"$gadget_configfs/$1/UDC" || gadget_say "the gadget $1 did not bind to $udc" || return 1
}

gadget_unbind() {
  echo "" >"$gadget_configfs/$1/UDC" || gadget_say "the gadget $1 did not unbind" || return 1
}

gadget_remove() {
  g=$gadget_configfs/$1
  [ -d "$g" ] || return 0
  [ -z "$(cat "$g/UDC")" ] || gadget_unbind "$1" || return 1
  for f in "$g"/configs/c.1/*.*; do
    [ -L "$f" ] || continue
    rm "$f"
    case ${f##*/} in
    ffs.*) umount "/dev/ffs-${f##*/ffs.}" ;;
    esac
    rmdir "$g/functions/${f##*/}"
  done
  rmdir "$g/configs/c.1/strings/0x409" "$g/configs/c.1" "$g/strings/0x409" "$g" ||
    gadget_say "the gadget $1 could not be removed" || return 1
}

# The tty the host side made of the device on the dummy controller.
gadget_host_tty() {
  tries=0
  while [ $tries -lt $((deadline * 20)) ]; do
    for tty in /sys/bus/usb/devices/*/tty/tty* /sys/bus/usb/devices/*/tty[A-Z]*; do
      [ -e "$tty" ] || continue
      name=${tty##*/}
      case $(readlink -f "$tty") in
      */dummy_hcd.*) ;;
      *) continue ;;
      esac
      if [ -c "/dev/$name" ]; then
        chgrp dialout "/dev/$name" && chmod 660 "/dev/$name"
        echo "$name"
        return 0
      fi
    done
    sleep 0.05
    tries=$((tries + 1))
  done
  gadget_say "the host side made no tty of the gadget $1 within $deadline s"
}

gadget_tty_gone() {
  tries=0
  while [ -e "/dev/$1" ] && [ $tries -lt $((deadline * 20)) ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  [ ! -e "/dev/$1" ] || gadget_say "/dev/$1 still there $deadline s after the unplug"
}

# The bus number of the dummy controller's root hub.
usbmon_bus() {
  cat /sys/devices/platform/dummy_hcd.0/usb*/busnum 2>/dev/null | head -1
}

# Whether the recorder is asleep in read(): then it has taken every event
# there was.
usbmon_waiting() {
  read -r call _ <"/proc/$usbmon_pid/syscall" 2>/dev/null && [ "$call" = "$READ_SYSCALL" ] &&
    [ "$(cut -d' ' -f3 "/proc/$usbmon_pid/stat")" = S ]
}

usbmon_begin() {
  gadget_mounts || return 1
  bus=$(usbmon_bus)
  [ -n "$bus" ] || gadget_say "no dummy_hcd bus for usbmon" || return 1
  [ -r "/sys/kernel/debug/usb/usbmon/${bus}u" ] || gadget_say "no usbmon (module not loaded?)" || return 1
  cat "/sys/kernel/debug/usb/usbmon/${bus}u" >"/tmp/usbmon-$1" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
  usbmon_pid=$!
  tries=0
  until usbmon_waiting; do
    [ $tries -lt $((deadline * 20)) ] || gadget_say "usbmon's reader never started" || return 1
    sleep 0.05
    tries=$((tries + 1))
  done
}

usbmon_end() {
  [ -n "$usbmon_pid" ] || gadget_say "usbmon_end $1 without usbmon_begin" || return 1
  tries=0
  until usbmon_waiting; do
    [ $tries -lt $((deadline * 20)) ] || break
    sleep 0.05
    tries=$((tries + 1))
  done
  kill "$usbmon_pid"
  wait "$usbmon_pid" 2>/dev/null
  usbmon_pid=
}

# The 'u' text format: TAG TIME EVENT ADDRESS, ADDRESS TYPE:BUS:DEVICE:EP;
# a control submission then "s" and the setup packet's five fields, then
# the length and, where data goes out, "=" and the data in words of up to
# four bytes; its callback (C, same TAG) the status, the length and any
# data that came in.
usbmon_control() {
  awk '
    $3 == "S" && $4 ~ /^C[io]:/ && $5 == "s" {
      split($4, address, ":")
      if (address[3] == "001") next
      n = ++count
      pending[$1] = n
      setup[n] = $6 " " $7 " " $8 " " $9 " " $10
      inward[n] = $4 ~ /^Ci/
      if (!inward[n] && $12 == "=") for (i = 13; i <= NF; i++) data[n] = data[n] $i
      next
    }
    $3 == "C" && ($1 in pending) {
      n = pending[$1]
      delete pending[$1]
      if (inward[n]) for (i = 5; i <= NF; i++) if ($i == "=") { for (j = i + 1; j <= NF; j++) data[n] = data[n] $j; break }
    }
    END { for (n = 1; n <= count; n++) print setup[n], (data[n] == "" ? "-" : data[n]) }' "/tmp/usbmon-$1"
}

# usbmon_count NAME: the control requests in the window NAME, in all and of
# each kind (by bmRequestType and bRequest, named by request_names), as
# "N (name n, name n, ...)", the kinds in the order of their keys.
usbmon_count() {
  # The gadget's own script names its requests.
  # shellcheck disable=SC2154
  usbmon_control "$1" | awk '{ print $1 $2 }' | sort | uniq -c | awk -v names="$request_names" '
    BEGIN { n = split(names, list, " "); for (i = 1; i < n; i += 2) name[list[i]] = list[i + 1] }
    { total += $1; label = ($2 in name) ? name[$2] : "0x" $2; text = text (NR > 1 ? ", " : "") label " " $1 }
    END { print total + 0 " (" text ")" }'
}
