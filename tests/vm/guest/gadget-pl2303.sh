# shellcheck shell=sh disable=SC2034
# (Its variables are read by gadget-chip.sh and udev.sh, which it sources
# or which run beside it.)
# A Prolific PL2303 of type TA (GADGET=pl2303; bcdDevice 3.00), without a
# serial number, as most PL2303 cables are: the example rule finds it by
# the USB port. Its driver sets the line in a class request like CDC's
# SET_LINE_CODING (rate, stop bits, parity, data bits) and waits only
# 100 ms for each control request. Sourced by cases.sh after gadget.sh.
chip=pl2303 chip_vendor=0x067b chip_product=0x2303 chip_bcd=0x0300 chip_serial=
request_names="2120 set-line 2122 set-control 2123 break 4001 vendor-write a121 get-line c001 vendor-read"
device_name=PL2303
udev_line="A Prolific PL2303 adapter"
. /gadget-chip.sh
