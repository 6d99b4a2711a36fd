# A Silicon Labs CP2102 (GADGET=cp210x), with its serial number, as every
# CP210x has. Sourced by cases.sh after gadget.sh.
chip=cp210x chip_vendor=0x10c4 chip_product=0xea60 chip_bcd=0x0100 chip_serial=PROBECP01
request_names="4100 ifc-enable 4103 set-line-ctl 4107 set-mhs 4112 purge 4113 set-flow 4119 set-chars 411e set-baudrate c108 get-mdmsts c110 get-comm-status c114 get-flow c1ff vendor-specific"
device_name=CP2102
udev_line="A Silicon Labs CP210x adapter"
. /gadget-chip.sh

# The last SET_BAUDRATE (4 bytes, least significant first) and SET_LINE_CTL
# (wValue: the stop bits in bits 0-3, 0 for 1 and 2 for 2; the parity in
# bits 4-7, 0 for none; the data bits in bits 8-15).
chip_line() {
  awk '$1 == "41" && $2 == "1e" { rate = $6 } $1 == "41" && $2 == "03" { control = $3 }
    END { if (rate != "" && control != "") print rate, control }' | {
    read -r rate control || return 0
    control=$((0x$control))
    parity=$(echo NOEMS | cut -c$((((control >> 4) & 15) + 1)))
    stop=$((control & 15))
    stop=$([ $stop -eq 0 ] && echo 1 || { [ $stop -eq 1 ] && echo 1.5 || echo 2; })
    echo "$(hex_le "$rate") $((control >> 8))${parity:-?}$stop (SET_BAUDRATE $rate, SET_LINE_CTL $(printf %04x $control))"
  }
}
