# shellcheck shell=sh disable=SC2034,SC2154,SC2046
# (It shares variables with the chip's script, gadget.sh, cases.sh and
# udev.sh, sourced beside it, and splits a device's behaviour into its
# options on purpose.)
# The USB serial chips (GADGET=cp210x, ch341 or pl2303): a configfs gadget
# with one FunctionFS function, which usb-chip plays as the chip, with the
# device behind it. Sourced by the chip's own script (gadget-CHIP.sh),
# which sets chip, chip_vendor, chip_product, chip_bcd, chip_serial (empty
# for a chip without a serial number), device_name, request_names and
# udev_line. Each role's device is a fresh plug-in of the chip, its program
# started anew with the role's behaviour; its log of every request it got,
# decoded, and of the line after each change ("line: 9600 8N1, DTR on,
# ..."), is /tmp/chip-ROLE.log. The line a driver set is read there, in the
# log's lines of a window: the chip program's decoding is the only one.

chip_pid=
chip_role=

# The device behind the chip for each role: as every gadget's, and a chip
# hears the line its driver sets, so the fast device is on 19200, and the
# board that resets when DTR rises is deaf for 1.5 s after, as a boot
# loader's wait is.
chip_behaviour() {
  device_behaviour "$1"
  case $1 in
  fast) echo "--device-line 19200-8N1" ;;
  resets) echo "--deaf-after-dtr $chip_reset_ms" ;;
  esac
}
chip_reset_ms=1500

# chip_stop: the chip unplugged and its program ended. A request the chip
# did not know (logged "unknown") fails the plug-in: its driver asked for
# something the chip program only answered with zeros.
chip_stop() {
  [ -z "$(cat "$gadget_configfs/$chip/UDC" 2>/dev/null)" ] || gadget_unbind "$chip"
  [ -n "$chip_pid" ] || return 0
  if grep -q ': unknown' "/tmp/chip-$chip_role.log"; then
    bad "the $device_name as the $chip_role device" "it got requests it does not know: $(grep ': unknown' "/tmp/chip-$chip_role.log" | sort -u | tr '\n' '|')"
  fi
  # Unbound, it ends by itself.
  gadget_wait_end "$chip_pid"
  kill "$chip_pid" 2>/dev/null
  wait "$chip_pid" 2>/dev/null
  chip_pid=
}

device_role() {
  [ -z "$chip_role" ] || { eval tty=\$PORT_$chip_role; }
  chip_stop
  [ -z "$chip_role" ] || gadget_tty_gone "$tty" || return 1
  [ -d "$gadget_configfs/$chip" ] ||
    gadget_make "$chip" "$chip_vendor" "$chip_product" "$chip_bcd" "$chip_serial" "ffs.$chip" ||
    return 1
  chip_role=$1
  # A role plugged in again starts with an empty log and no "ready" of
  # the plug-in before (the program's own redirection comes only once it
  # runs).
  rm -f "/tmp/chip-$1.log" "/tmp/chip-$1.out"
  usb-chip "$chip" "/dev/ffs-$chip" --log "/tmp/chip-$1.log" $(chip_behaviour "$1") \
    >"/tmp/chip-$1.out" 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
  chip_pid=$!
  gadget_wait_ready "/tmp/chip-$1.out" $chip_pid "usb-chip $chip" || return 1
  gadget_bind "$chip" || return 1
  tty=$(gadget_host_tty "$chip") || { echo "$tty"; return 1; }
  eval PORT_$1=\$tty
}

device_unplug() {
  chip_stop
}

# device_window_begin NAME, device_window_end NAME: where the window NAME
# begins and ends in the chip's log, as lines of it.
device_window_begin() {
  wc -l <"/tmp/chip-$chip_role.log" >"/tmp/chip-window-$1.begin"
}
device_window_end() {
  wc -l <"/tmp/chip-$chip_role.log" >"/tmp/chip-window-$1.end"
}

line_on_bus() {
  begin=$(cat "/tmp/chip-window-$2.begin") end=$(cat "/tmp/chip-window-$2.end")
  # The last speed and framing the chip logged in the window ("line: 9600
  # 8N1, DTR ..."), and the request, decoded, that set it.
  window=
  [ "$end" -le "$begin" ] || window=$(sed -n "$((begin + 1)),${end}p" "/tmp/chip-$chip_role.log")
  logged=$(echo "$window" | awk '/^request / { request = $0; sub(/^[^:]*: /, "", request) }
    /^line: / { line = $2 " " substr($3, 1, length($3) - 1); if (line != last) { last = line; from = request } }
    END { if (last != "") print last "|" from }')
  line=${logged%%|*}
  registers="$DRIVER asked for $line (the chip's log: ${logged#*|})"
  case $line in
  "9600 8N1") ;;
  "")
    bad "$1" "$DRIVER set no line in the run"
    return 1
    ;;
  *)
    bad "$1" "$DRIVER last asked the chip for $line (expected 9600 8N1)"
    return 1
    ;;
  esac
}

# The board that resets when DTR rises: every open raises DTR, so every run
# meets a board restarting into its boot loader and its query is lost;
# once `stty -hupcl` has kept DTR up across the closes, a run's open raises
# nothing and the board answers. The first open after plugging in (stty's
# own) still resets it.
# Caught: without the stty -hupcl the second run times out too; a board
# that never resets answers the first run.
case_dtr_reset() {
  c="board that resets when DTR rises"
  point_port resets
  log=/tmp/chip-resets.log
  resets_in() { grep -c 'DTR rose: resets' "$log"; }
  # The port's time-out ends the run that the board does not answer.
  stty -F "$port" min 0 time 5
  sleep $((chip_reset_ms / 1000 + 1))
  before=$(resets_in)
  run user resets-hupcl
  expect "$c" resets-hupcl 255 "ReadFile() timed out" || return
  if [ "$(resets_in)" -le "$before" ]; then
    bad "$c" "the run with hupcl never raised DTR: no reset in $log"
    return
  fi
  stty -F "$port" -hupcl
  # stty's open raised DTR and reset the board; its close kept DTR up.
  sleep $((chip_reset_ms / 1000 + 1))
  before=$(resets_in)
  run user resets-no-hupcl
  if expect "$c" resets-no-hupcl 0 "$reply"; then
    if [ "$(resets_in)" -ne "$before" ]; then
      bad "$c" "the run after -hupcl reset the board"
    else
      ok "$c: with hupcl the run times out (DTR rose at its open, the board restarted); after stty -hupcl it answers"
    fi
  fi
  stty -F "$port" hupcl min 1 time 0
}
