# shellcheck shell=sh disable=SC2034
# (Its variables are read by gadget-chip.sh and udev.sh, which it sources
# or which run beside it.)
# A WCH CH340 (GADGET=ch341), which has no serial number: the example rule
# finds it by the USB port it is plugged into. Its driver reads the chip's
# version and sets the line in registers, two a write. Sourced by cases.sh
# after gadget.sh.
chip=ch341 chip_vendor=0x1a86 chip_product=0x7523 chip_bcd=0x0264 chip_serial=
request_names="409a write-reg 40a1 serial-init 40a4 modem-ctrl c05f read-version c095 read-reg"
device_name=CH340
udev_line="A WCH CH340 adapter"
. /gadget-chip.sh
