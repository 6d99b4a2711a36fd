# A WCH CH340 (GADGET=ch341), which has no serial number: the example rule
# finds it by the USB port it is plugged into. Its driver reads the chip's
# version and sets the line in registers, two a write. Sourced by cases.sh
# after gadget.sh.
chip=ch341 chip_vendor=0x1a86 chip_product=0x7523 chip_bcd=0x0264 chip_serial=
request_names="409a write-reg 40a1 serial-init 40a4 modem-ctrl c05f read-version c095 read-reg"
device_name=CH340
udev_line="A WCH CH340 adapter"
. /gadget-chip.sh

# The last writes of the rate's prescaler and divisor (registers 0x12 and
# 0x13, in wIndex's low and high bytes) and of the line control (0x18):
# the rate is 48 MHz / 2^(12 - 3 * prescaler bits 0-1 - bit 2) /
# (256 - divisor), named by the standard rate within 2 %; the line control
# has the data bits less 5 in bits 0-1, two stop bits in bit 2, parity on
# in bit 3, its kind in bits 4-5 (odd, even, mark, space).
chip_line() {
  awk '$1 == "40" && $2 == "9a" && $3 == "1312" { rate = $4 }
    $1 == "40" && $2 == "9a" && $3 == "2518" { control = $4 }
    END { if (rate != "" && control != "") print rate, control }' | {
    read -r rate control || return 0
    prescaler=$((0x$rate & 0xff)) divisor=$((0x$rate >> 8)) lcr=$((0x$control & 0xff))
    shift=$((12 - 3 * (prescaler & 3) - ((prescaler >> 2) & 1)))
    exact=$((48000000 / ((1 << shift) * (256 - divisor))))
    baud=$exact
    for standard in 1200 2400 4800 9600 19200 38400 57600 115200; do
      [ $(((exact - standard) * 50)) -le $standard ] && [ $(((standard - exact) * 50)) -le $standard ] &&
        baud=$standard
    done
    parity=N
    [ $((lcr & 8)) -eq 0 ] || parity=$(echo OEMS | cut -c$((((lcr >> 4) & 3) + 1)))
    echo "$baud $((5 + (lcr & 3)))$parity$([ $((lcr & 4)) -eq 0 ] && echo 1 || echo 2) (rate registers $rate: $exact baud, line control $(printf %02x $lcr))"
  }
}
