# shellcheck shell=sh disable=SC2034
# (Its variables are read by gadget-chip.sh and udev.sh, which it sources
# or which run beside it.)
# A Silicon Labs CP2102 (GADGET=cp210x), with its serial number, as every
# CP210x has. Sourced by cases.sh after gadget.sh.
chip=cp210x chip_vendor=0x10c4 chip_product=0xea60 chip_bcd=0x0100 chip_serial=PROBECP01
request_names="4100 ifc-enable 4103 set-line-ctl 4107 set-mhs 4112 purge 4113 set-flow 4119 set-chars 411e set-baudrate c108 get-mdmsts c110 get-comm-status c114 get-flow c1ff vendor-specific"
device_name=CP2102
udev_line="A Silicon Labs CP210x adapter"
. /gadget-chip.sh
