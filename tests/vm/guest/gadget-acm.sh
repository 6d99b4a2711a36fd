# shellcheck shell=sh disable=SC2034,SC2154,SC2046
# (It shares variables with gadget.sh, cases.sh and udev.sh, sourced beside
# it, and splits a device's behaviour into its options on purpose.)
# The CDC-ACM board (GADGET=acm): a configfs gadget with the kernel's ACM
# function, as most microcontroller boards with a USB port of their own
# are. The host side's cdc_acm makes /dev/ttyACMn of it; on the gadget side
# acm-device plays the device on /dev/ttyGSn. The gadget side hears nothing
# of the line settings: what cdc_acm asked for is read on the bus, in
# SET_LINE_CODING's seven bytes (the speed, 4 bytes little-endian; the stop
# bits, 0 for 1; the parity, 0 for none; the data bits), which cdc_acm
# sends only when the coding changes. Sourced by cases.sh after gadget.sh.

# An Arduino Uno's: its USB chip is a CDC-ACM device with a serial number.
acm_vendor=0x2341 acm_product=0x0043 acm_serial=PROBEACM01
request_names="2120 set-line-coding a121 get-line-coding 2122 set-control-line-state 2123 send-break"
device_name=CDC-ACM
udev_line="A board with a USB port of its own"
acm_device_pid=


acm_device_stop() {
  [ -n "$acm_device_pid" ] || return 0
  kill "$acm_device_pid" 2>/dev/null
  wait "$acm_device_pid" 2>/dev/null
  acm_device_pid=
}

device_role() {
  acm_device_stop
  [ -d "$gadget_configfs/acm" ] ||
    gadget_make acm $acm_vendor $acm_product 0x0100 $acm_serial acm.board || return 1
  [ -n "$(cat "$gadget_configfs/acm/UDC")" ] || gadget_bind acm || return 1
  tty=$(gadget_host_tty acm) || { echo "$tty"; return 1; }
  eval PORT_$1=\$tty
  gadget_tty=/dev/ttyGS$(cat "$gadget_configfs/acm/functions/acm.board/port_num")
  # The device listens before any run can send it the query.
  acm-device "$gadget_tty" $(device_behaviour "$1") >"/tmp/device-$1.log" 2>&1 \
    3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
  acm_device_pid=$!
  gadget_wait_ready "/tmp/device-$1.log" $acm_device_pid "acm-device on $gadget_tty"
}

# line_coding HEX: the line a CDC SET_LINE_CODING's seven bytes (HEX) ask
# for, as "9600 8N1" (cdc_acm's).
line_coding() {
  echo "$1" | awk '{
    hex = "0123456789abcdef"
    for (i = 0; i < 7; i++) b[i] = (index(hex, substr($1, 2 * i + 1, 1)) - 1) * 16 + index(hex, substr($1, 2 * i + 2, 1)) - 1
    rate = b[0] + 256 * b[1] + 65536 * b[2] + 16777216 * b[3]
    stop = b[4] == 0 ? "1" : b[4] == 1 ? "1.5" : "2"
    parity = substr("NOEMS", b[5] + 1, 1)
    print rate " " b[6] parity stop
  }'
}

# The device hears nothing of the line: the window is the bus's alone.
device_window_begin() { :; }
device_window_end() { :; }

device_unplug() {
  gadget_unbind acm
  # Its program sees its tty hung up and ends.
  gadget_wait_end "$acm_device_pid"
  acm_device_stop
}

line_on_bus() {
  coding=$(usbmon_control "$2" | awk '$1 == "21" && $2 == "20" { coding = $6 } END { print coding }')
  if [ -z "$coding" ]; then
    bad "$1" "cdc_acm sent no SET_LINE_CODING in the run"
    return 1
  fi
  registers="SET_LINE_CODING $(line_coding "$coding") ($coding)"
  if [ "$coding" != 80250000000008 ]; then
    bad "$1" "cdc_acm last sent $registers (expected 9600 8N1, 80250000000008)"
    return 1
  fi
}
