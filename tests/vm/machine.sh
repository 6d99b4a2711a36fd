#!/usr/bin/env bash
# Boots one test machine in QEMU on Debian's stock kernel and busybox, with
# the shipped static probe, and runs the cases of tests/vm/guest/cases.sh
# there on the machine's serial driver. Each of the guest's ports is backed
# on the host by its own simulated device, through QEMU's host-tty backend,
# which hands the guest's speed and stop bits on to the device's
# pseudo-terminal; on the gadget machines the device is a USB gadget in the
# guest itself (tests/vm/guest/gadget.sh), played by a program of ours.
# Exits 0 when every case passed, 1 otherwise, and 77 (a skip) where QEMU
# or the system to boot cannot be had, saying why.
#   machine.sh MACHINE CACHE WORK PROBE BASELINE SIMULATOR [GUEST_PROGRAMS]
# MACHINE is one of the rows below; CACHE is where fetch-system.sh keeps the
# system it boots; WORK is emptied first; GUEST_PROGRAMS is the folder of
# the architecture's static programs for the guest (the gadgets' device
# programs), each copied into the guest's /bin.
set -euo pipefail
machine=$1
cache=$2
work=$3
probe=$(readlink -m "$4")
baseline=$(readlink -m "$5")
simulator=$(readlink -f "$6")
guest_programs=${7:+$(readlink -m "$7")}
here=$(dirname "$(readlink -f "$0")")

# Each machine: its Debian architecture, the driver under test, the guest
# port of each device it has, and the speed of its devices' own lines.
declare -A arch driver ports device_speed
arch[x86_64-8250]=amd64 driver[x86_64-8250]=8250
ports[x86_64-8250]="main=ttyS3 fast=ttyS1 silent=ttyS2"
arch[x86_64-ftdi]=amd64 driver[x86_64-ftdi]=ftdi_sio
# Beside the adapters, the PC's own fourth 16550, as on a real PC.
ports[x86_64-ftdi]="main=usb:1 fast=usb:2 silent=usb:3 legacy=ttyS3"
arch[arm64-pl011]=arm64 driver[arm64-pl011]=amba-pl011
ports[arm64-pl011]="main=ttyAMA0"
# The virt board has one PL011: the silent device needs a second machine.
arch[arm64-pl011-silent]=arm64 driver[arm64-pl011-silent]=amba-pl011
ports[arm64-pl011-silent]="silent=ttyAMA0"
arch[arm64-ftdi]=arm64 driver[arm64-ftdi]=ftdi_sio
ports[arm64-ftdi]="main=usb:1 fast=usb:2 silent=usb:3"
# The machines below wire their ports in blocks of their own (see
# machine_options), each port named NODE@board: the guest's node.
# PCI cards: a one-port card for the fast device, and a four-port one whose
# second port takes the kernel's fourth line, ttyS3 (the legacy ports it
# reserves have no UART behind them here, so the cards get their lines).
arch[x86_64-8250-pci]=amd64 driver[x86_64-8250-pci]=8250_pci
ports[x86_64-8250-pci]="main=ttyS3@board fast=ttyS1@board silent=ttyS2@board"
# i.MX 6UltraLite EVK: UART1 (ttymxc0) is the console, UART2 and UART3 the
# devices'; its UARTs in QEMU pass nothing to the host tty.
arch[armhf-imx]=armhf driver[armhf-imx]=imx
ports[armhf-imx]="main=ttymxc1@board silent=ttymxc2@board"
# Orange Pi PC (Allwinner H3): UART0 the console, UART1 to UART3 the devices.
arch[armhf-dw]=armhf driver[armhf-dw]=8250_dw
ports[armhf-dw]="main=ttyS1@board fast=ttyS2@board silent=ttyS3@board"
# Zynq UltraScale+ ZCU102: UART0 the device's, UART1 the console; the
# silent device on a second machine, as for the virt board's PL011.
arch[arm64-xuartps]=arm64 driver[arm64-xuartps]=xuartps
ports[arm64-xuartps]="main=ttyPS0@board"
arch[arm64-xuartps-silent]=arm64 driver[arm64-xuartps-silent]=xuartps
ports[arm64-xuartps-silent]="silent=ttyPS0@board"
# Raspberry Pi 3 Model B: the PL011 on the GPIO header the device's, the
# mini UART the console.
arch[arm64-raspi3b]=arm64 driver[arm64-raspi3b]=amba-pl011
ports[arm64-raspi3b]="main=ttyAMA0@board"
# The gadget machines: no device on the host; the guest's dummy_hcd joins a
# USB gadget to the host side's driver, the machine's GADGET names the
# gadget's script (guest/gadget-NAME.sh), and every role's device is the
# gadget's ("ROLE=gadget"), made by that script when its cases come.
# CDC-ACM, a board with a USB port of its own: cdc_acm makes ttyACM0.
arch[x86_64-cdc-acm]=amd64 driver[x86_64-cdc-acm]=cdc_acm
arch[arm64-cdc-acm]=arm64 driver[arm64-cdc-acm]=cdc_acm
declare -A gadget=([x86_64-cdc-acm]=acm [arm64-cdc-acm]=acm)
for machine_row in "${!gadget[@]}"; do
  ports[$machine_row]="main=gadget pieces=gadget long=gadget silent=gadget"
done
# The USB serial chips, each played on FunctionFS by usb-chip: a CP2102
# (cp210x), a CH340 (ch341), a PL2303 (pl2303), each driver a module over
# usbserial. A chip hears the line its driver sets, so it has a device at
# 19200 too, and the board that resets when DTR rises.
for chip in cp210x ch341 pl2303; do
  for machine_arch in x86_64:amd64 arm64:arm64; do
    machine_row=${machine_arch%%:*}-$chip
    arch[$machine_row]=${machine_arch#*:} driver[$machine_row]=$chip gadget[$machine_row]=$chip
    ports[$machine_row]="main=gadget fast=gadget pieces=gadget long=gadget silent=gadget resets=gadget"
  done
done
# Each gadget's host-side driver module.
declare -A gadget_driver=([acm]=cdc-acm [cp210x]=cp210x [ch341]=ch341 [pl2303]=pl2303)
# QEMU's PL011 passes nothing to the host tty, which stays at the 115200 8N1
# QEMU opens it with: the device runs there, the guest's speed and framing
# are checked in the UART's registers.
device_speed[arm64-pl011]=115200 device_speed[arm64-pl011-silent]=115200
device_speed[armhf-imx]=115200 device_speed[arm64-raspi3b]=115200
# QEMU's H3 board gives its UARTs a base of 115200 where their clock is
# 24 MHz: the host tty gets 1200 for the guest's 9600, 1800 for its 19200.
declare -A fast_speed
device_speed[armhf-dw]=1200 fast_speed[armhf-dw]=1800
# These run Debian's udev and the udev cases (guest/udev.sh), with the
# example rule for COM4 as the package installs it.
declare -A udev=([x86_64-ftdi]=1 [arm64-pl011]=1 [x86_64-cdc-acm]=1 [arm64-cdc-acm]=1)
for chip in cp210x ch341 pl2303; do
  udev[x86_64-$chip]=1 udev[arm64-$chip]=1
done
# Where each driver's line settings are read back after a run: the UART's
# registers in the guest, or the adapter's requests in QEMU's trace here.
# A gadget's script judges the line the host side sent on the bus.
declare -A registers=([8250]=8250 [amba-pl011]=pl011 [ftdi_sio]=trace
  [8250_pci]=8250 [8250_dw]=8250 [imx]=imx [xuartps]=xuartps
  [cdc_acm]=gadget [cp210x]=gadget [ch341]=gadget [pl2303]=gadget)
# The clock the main device's UART divides, and where the guest reads it
# through devmem (an 8250 on I/O ports finds its own base in sysfs).
declare -A uart_base uart_clock
uart_clock[x86_64-8250]=1843200 uart_clock[x86_64-8250-pci]=1843200
uart_base[arm64-pl011]=0x09000000 uart_clock[arm64-pl011]=24000000
uart_base[armhf-imx]=0x021e8000 uart_clock[armhf-imx]=80000000
uart_base[armhf-dw]=0x01c28400 uart_clock[armhf-dw]=24000000
uart_base[arm64-xuartps]=0xff000000 uart_clock[arm64-xuartps]=50000000
uart_base[arm64-raspi3b]=0x3f201000 uart_clock[arm64-raspi3b]=48000000
if [[ -z ${arch[$machine]:-} ]]; then
  echo "unknown machine $machine; one of: ${!arch[*]}" >&2
  exit 2
fi
arch=${arch[$machine]}
driver=${driver[$machine]}
# What the results say they ran on: the board too, where it is one.
declare -A boards=([armhf-imx]=mcimx6ul-evk [armhf-dw]=orangepi-pc
  [arm64-xuartps]=xlnx-zcu102 [arm64-xuartps-silent]=xlnx-zcu102 [arm64-raspi3b]=raspi3b)
board=${boards[$machine]:-}
on="$driver on ${machine%%-*}${board:+ ($board)}"
speed=${device_speed[$machine]:-9600}

# Each bound on a wait only ends a broken run, and is wide over what was
# measured with the host busy twice over (doc/vm-tests.md has the figures):
# no working run on a slow, shared machine meets one. Every program a case
# starts, and every single wait in the guest (a device node, a port let
# go), ends within wait_bound seconds; udevd's start and each of its
# trigger-and-settle rounds, by far the slowest under TCG, within
# udev_bound; a machine that does not finish its cases within boot_deadline
# fails.
wait_bound=60
udev_bound=300
boot_deadline=900

skip() {
  echo "SKIPPED $machine: $*"
  exit 77
}
case $arch in
amd64) qemu=qemu-system-x86_64 read_syscall=0 ;;
arm64) qemu=qemu-system-aarch64 read_syscall=63 ;;
armhf) qemu=qemu-system-arm read_syscall=3 ;;
esac
command -v "$qemu" >/dev/null || skip "$qemu not found (Debian: qemu-system-x86, qemu-system-arm)"
[[ -x $probe ]] || skip "no static probe for $arch at $probe (built where the $arch C++ compiler was found)"
[[ -x $baseline ]] || skip "no static C baseline for $arch at $baseline (its C compiler is missing)"
# The machines of one architecture fetch its system once, in turn.
mkdir -p "$cache"
flock "$cache/$arch.lock" "$here/fetch-system.sh" "$cache" "$arch" >/dev/null ||
  skip "$(cat "$cache/$arch/unavailable" 2>/dev/null || echo "fetching the $arch system failed")"
system=$cache/$arch/root

rm -rf "$work"
mkdir -p "$work"
console_log=$work/console.log
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Whatever ends this script, even SIGKILL, ends QEMU and the devices too.
orphan_proof=(setpriv --pdeathsig KILL --)

# --- the devices: one simulator per port, each on its own pseudo-terminal.
# Every option the harness gives the simulator is here.
start_device() {
  local role=$1 folder=$work/device-$1
  local options=(--folder "$folder" --record "$work/record-$role" --give-up-after $((boot_deadline + 30)))
  # It answers every query, run after run, until stopped.
  case $role in
  main) options+=(--reply-text 'HELLO!' --device-speed "$speed") ;;
  fast) options+=(--reply-text 'HELLO!' --device-speed "${fast_speed[$machine]:-19200}") ;;
  # It says which port it is on.
  legacy) options+=(--reply-text 'ttyS3!' --device-speed "$speed") ;;
  silent) options+=(--silent --device-speed "$speed") ;;
  esac
  mkdir -p "$folder"
  exec {ready}< <(exec "${orphan_proof[@]}" "$simulator" "${options[@]}")
  pids+=($!)
  device_pid[$role]=$!
  local line
  read -r -t $wait_bound line <&"$ready" || { echo "the $role device did not start" >&2; exit 1; }
  device_port[$role]=${line#ready }
}

# --- the system: busybox, probe, the C baseline, the driver's modules in
# the order their dependency fields give, and the init with the cases.
kernel_version=$(basename "$(echo "$system"/lib/modules/*)")
modules_dir=$system/lib/modules/$kernel_version
module_path() {
  find "$modules_dir" -name "$(echo "$1" | sed 's/[-_]/[-_]/g').ko" | head -1
}
module_depends() {
  tr '\0' '\n' <"$1" | sed -n 's/^depends=//p' | tr ',' ' '
}
declare -A module_listed
modules_in_order=()
add_module() {
  local name=$1 file dependency
  [[ -n ${module_listed[$name]:-} ]] && return
  module_listed[$name]=1
  file=$(module_path "$name")
  [[ -n $file ]] || { echo "module $name not in $modules_dir" >&2; exit 1; }
  for dependency in $(module_depends "$file"); do
    add_module "$dependency"
  done
  cp "$file" "$work/root/lib/modules/"
  modules_in_order+=("$(basename "$file" .ko)")
}

mkdir -p "$work"/root/{bin,etc,lib/modules,proc,sys,dev,tmp}
cp "$system/bin/busybox" "$work/root/bin/"
ln -s busybox "$work/root/bin/sh"
cp "$probe" "$work/root/bin/probe"
cp "$baseline" "$work/root/bin/baseline"
cp "$here/guest/init" "$work/root/init"
cp "$here/guest/cases.sh" "$work/root/cases.sh"
chmod 755 "$work/root/init"
printf 'root:x:0:0:root:/root:/bin/sh\nuser:x:1000:1000:user:/tmp:/bin/sh\n' >"$work/root/etc/passwd"
if [[ -n ${udev[$machine]:-} ]]; then
  # The shipped probe's installed tree holds the example beside it.
  rule_example=$(dirname "$(dirname "$probe")")/share/doc/probe/examples/99-com4.rules
  [[ -f $rule_example ]] || { echo "FAIL $on: no udev rule example installed at $rule_example"; exit 1; }
  cp -a "$cache/$arch/udev/." "$work/root/"
  cp "$rule_example" "$work/root/99-com4.rules"
  cp "$here/guest/udev.sh" "$work/root/udev.sh"
fi
printf 'root:x:0:\ndialout:x:20:user\nuser:x:1000:\n' >"$work/root/etc/group"

case $arch in
amd64)
  console=ttyS0
  # The kernel's ELF image boots through PVH, with neither firmware nor
  # decompression: seconds faster than the bzImage.
  kernel=$cache/$arch/vmlinux
  [[ -f $kernel ]] || kernel=$(echo "$system"/boot/vmlinuz-*)
  machine_options=(-M pc -cpu qemu64
    -chardev pipe,id=console,path="$work/console" -device isa-serial,index=0,chardev=console)
  append="console=ttyS0"
  ;;
arm64)
  console=hvc0 console_module=virtio_console
  kernel=$(echo "$system"/boot/vmlinuz-*)
  # The PL011 stays free for the cases: the console is a virtio one.
  machine_options=(-M virt -cpu cortex-a57
    -device virtio-serial-device -chardev pipe,id=console,path="$work/console"
    -device virtconsole,chardev=console)
  append="console=hvc0 iomem=relaxed"
  add_module virtio_mmio
  add_module virtio_console
  ;;
armhf) kernel=$(echo "$system"/boot/vmlinuz-*) ;;
esac
# The machines with ports, a board, a console or a device tree of their own.
# A device tree is the kernel package's own, changed here with fdtput where
# QEMU's board needs it.
memory=256 cpus=1
dtb_dir=$system/usr/lib/linux-image-$kernel_version
device_tree() {
  command -v fdtput >/dev/null || skip "fdtput not found (Debian: device-tree-compiler)"
  cp "$dtb_dir/$1" "$work/board.dtb"
  machine_options+=(-dtb "$work/board.dtb")
}
# The arm64 boards have a console of their own, without the virt board's
# modules.
drop_modules() {
  rm -f "$work"/root/lib/modules/*.ko
  modules_in_order=()
  module_listed=()
}
case $machine in
x86_64-8250-pci)
  machine_options+=(-device pci-serial,addr=2,chardev=fast
    -device pci-serial-4x,addr=3,chardev1=silent,chardev2=main)
  ;;
armhf-imx)
  console=ttymxc0
  machine_options=(-M mcimx6ul-evk -serial chardev:console -serial chardev:main
    -serial chardev:silent -chardev pipe,id=console,path="$work/console")
  append="console=ttymxc0 iomem=relaxed"
  device_tree imx6ul-14x14-evk.dtb
  # The EVK's tree has UART1 and UART2; UART3 needs only switching on.
  fdtput -t s "$work/board.dtb" /soc/bus@2100000/serial@21ec000 status okay
  ;;
armhf-dw)
  # QEMU's Orange Pi PC has its four cores and its 1 GiB, as the board.
  console=ttyS0 memory=1024 cpus=4
  machine_options=(-M orangepi-pc -serial chardev:console -serial chardev:main
    -serial chardev:fast -serial chardev:silent -chardev pipe,id=console,path="$work/console")
  append="console=ttyS0 iomem=relaxed"
  device_tree sun8i-h3-orangepi-pc.dtb
  # The board's tree uses UART0 only.
  for uart in 1c28400 1c28800 1c28c00; do
    fdtput -t s "$work/board.dtb" /soc/serial@$uart status okay
  done
  ;;
arm64-xuartps*)
  console=ttyPS1 console_module=''
  # UART0 is the main device's, or on the second machine the silent one's.
  machine_options=(-M xlnx-zcu102 -serial chardev:"${ports[$machine]%%=*}" -serial chardev:console
    -chardev pipe,id=console,path="$work/console")
  append="console=ttyPS1 iomem=relaxed"
  device_tree xilinx/zynqmp-zcu102-rev1.0.dtb
  # Its UARTs' clocks, power domains and pins come from the platform
  # firmware, which QEMU has not: a fixed 50 MHz clock instead, and neither.
  fdtput -c "$work/board.dtb" /uart-clock
  fdtput -t s "$work/board.dtb" /uart-clock compatible fixed-clock
  fdtput -t u "$work/board.dtb" /uart-clock '#clock-cells' 0
  fdtput -t u "$work/board.dtb" /uart-clock clock-frequency 50000000
  fdtput -t x "$work/board.dtb" /uart-clock phandle 0xfff0
  for uart in ff000000 ff010000; do
    fdtput -t x "$work/board.dtb" /axi/serial@$uart clocks 0xfff0 0xfff0
    fdtput -d "$work/board.dtb" /axi/serial@$uart power-domains pinctrl-0 pinctrl-names
  done
  drop_modules
  ;;
arm64-raspi3b)
  # QEMU's Pi 3 has its four cores and its 1 GiB, as the board.
  console=ttyS1 console_module='' memory=1024 cpus=4
  machine_options=(-M raspi3b -serial chardev:main -serial chardev:console
    -chardev pipe,id=console,path="$work/console")
  append="console=ttyS1 iomem=relaxed"
  device_tree broadcom/bcm2837-rpi-3-b.dtb
  # As dtoverlay=disable-bt does on a Pi 3: the PL011 is the header's, not
  # the Bluetooth chip's, and only then does the kernel make ttyAMA0.
  fdtput -r "$work/board.dtb" /soc/serial@7e201000/bluetooth
  # The watchdog's driver is what powers the board off.
  drop_modules
  add_module bcm2835_wdt
  ;;
esac
[[ $driver == ftdi_sio ]] && add_module xhci-pci && add_module ftdi_sio
machine_gadget=${gadget[$machine]:-}
if [[ -n $machine_gadget ]]; then
  # The software USB controllers, the gadget framework and both functions
  # a gadget may use, usbmon to read the bus, and the host side's driver;
  # each with what its dependency fields name, first.
  for module in dummy_hcd libcomposite usb_f_acm usb_f_fs usbmon "${gadget_driver[$machine_gadget]}"; do
    add_module "$module"
  done
  cp "$here/guest/gadget.sh" "$here/guest/gadget-$machine_gadget.sh" "$work/root/"
  # The chips' scripts share what plugs a chip in.
  [[ $machine_gadget == acm ]] || cp "$here/guest/gadget-chip.sh" "$work/root/"
  [[ -d $guest_programs ]] || skip "no guest programs for $arch at ${guest_programs:-(none given)} (built where the $arch C compiler was found)"
  cp "$guest_programs"/* "$work/root/bin/"
fi

declare -A device_port device_pid
usb_pull=
port_options=()
for entry in ${ports[$machine]}; do
  role=${entry%%=*} where=${entry#*=}
  [[ $where == gadget ]] && continue
  start_device "$role"
  port_options+=(-chardev serial,id="$role",path="${device_port[$role]}")
  case $where in
  *@board) ;;
  ttyS*) port_options+=(-device isa-serial,index="${where#ttyS}",chardev="$role") ;;
  ttyAMA0) port_options+=(-serial chardev:"$role") ;;
  usb:*)
    # Each adapter has a serial number of its own, as FTDI's have.
    port_options+=(-device usb-serial,bus=xhci.0,port="${where#usb:}",chardev="$role",id="adapter-$role",serial="FT${role^^}")
    [[ $role == silent ]] && usb_pull=adapter-silent
    ;;
  esac
done
if [[ $driver == ftdi_sio ]]; then
  port_options=(-device qemu-xhci,id=xhci "${port_options[@]}"
    -trace 'enable=usb_serial_*' -D "$work/trace")
fi

{
  echo "MACHINE=$machine DRIVER=$driver CONSOLE=$console READ_SYSCALL=$read_syscall"
  echo "WAIT_BOUND=$wait_bound UDEV_BOUND=$udev_bound"
  echo "BOARD=$board"
  echo "REGISTERS=${registers[$driver]}"
  echo "UART_BASE=${uart_base[$machine]:-} UART_CLOCK=${uart_clock[$machine]:-}"
  for entry in ${ports[$machine]}; do
    entry=${entry%@board}
    echo "PORT_${entry%%=*}=${entry#*=}"
  done
  echo "USB_PULL=${usb_pull:-${machine_gadget:+gadget}}"
  echo "GADGET=$machine_gadget"
  echo "UDEV=${udev[$machine]:-}"
  echo "MODULES='${modules_in_order[*]}'"
} >"$work/root/etc/machine"
(cd "$work/root" && find . | cpio -o -H newc --quiet) >"$work/initramfs"

# --- the boot. KVM only where the CPU offers it to guests; TCG otherwise.
accel=tcg
if [[ $arch == amd64 && -w /dev/kvm ]] && grep -qw -e vmx -e svm /proc/cpuinfo; then
  accel=kvm
fi
mkfifo "$work/console.in" "$work/console.out" "$work/monitor.in" "$work/monitor.out"
"${orphan_proof[@]}" "$qemu" -nodefaults -no-user-config -display none -no-reboot \
  -accel "$accel" -m "$memory" -smp "$cpus" -kernel "$kernel" -initrd "$work/initramfs" \
  -append "$append rdinit=/init panic=-1" \
  -chardev pipe,id=monitor,path="$work/monitor" -mon chardev=monitor,mode=readline \
  "${machine_options[@]}" "${port_options[@]}" \
  </dev/null >"$work/qemu.log" 2>&1 &
qemu_pid=$!
pids+=("$qemu_pid")
exec {console_in}<>"$work/console.in" {console_out}<>"$work/console.out"
exec {monitor_in}<>"$work/monitor.in" {monitor_out}<>"$work/monitor.out"
# The monitor's answers are not read: drained so that QEMU never waits.
"${orphan_proof[@]}" cat <&"$monitor_out" >"$work/monitor.log" &
pids+=($!)

trace_lines() { if [[ -f $work/trace ]]; then wc -l <"$work/trace"; else echo 0; fi; }
declare -A window_begin window_end
started=$SECONDS
done=
partial=
while [[ -z $done ]] && ((SECONDS - started < boot_deadline)); do
  # A read that times out keeps what it had of a line for the next one; a
  # machine that stopped early (a panic, say) has no more to say.
  if ! IFS= read -r -t 1 line <&"$console_out"; then
    partial+=$line
    kill -0 "$qemu_pid" 2>/dev/null || break
    continue
  fi
  line=$partial${line%$'\r'}
  partial=
  echo "$line" >>"$console_log"
  case $line in
  "vm: done") done=1 ;;
  vm:*) echo "${line#vm: }" ;;
  "@@ begin "*) window_begin[${line#@@ begin }]=$(trace_lines) ;;
  "@@ end "*) window_end[${line#@@ end }]=$(trace_lines) ;;
  "@@ pull "*) echo "device_del ${line#@@ pull }" >&"$monitor_in" ;;
  esac
  [[ $line == "@@ "* ]] && echo go >&"$console_in"
done

if [[ -z $done ]]; then
  if kill -0 "$qemu_pid" 2>/dev/null; then
    echo "FAIL $on: the machine $machine did not finish its cases within $boot_deadline s; its console ended:"
  else
    wait "$qemu_pid"
    qemu_status=$?
    echo "FAIL $on: the machine $machine stopped before finishing its cases (QEMU's status $qemu_status: 0 after the guest's own reset, as a panic makes); its console ended:"
  fi
  if [[ -s $console_log ]]; then
    tail -n 30 "$console_log" | sed 's/^/    /'
  else
    echo "    (nothing: the kernel stopped before init opened the console${console_module:+, $console of the module $console_module})"
  fi
  sed 's/^/    qemu: /' "$work/qemu.log"
  exit 1
fi

echo "$on: boot to the last case took $((SECONDS - started)) s, of a bound of $boot_deadline s"

# The machine powers itself off after its cases.
for _ in $(seq $((wait_bound * 10))); do
  kill -0 "$qemu_pid" 2>/dev/null || break
  sleep 0.1
done

failed=0
grep -q '^vm: FAIL' "$console_log" && failed=1
fail() {
  echo "FAIL $on: $*"
  failed=1
}

# --- what the devices heard: each writes its record when stopped.
for role in "${!device_pid[@]}"; do
  kill -TERM "${device_pid[$role]}"
  wait "${device_pid[$role]}" || true
done
if [[ -n ${device_pid[fast]:-} ]]; then
  # The guest's own query at 19200 came through clean; probe's at 9600 did not.
  heard=$(sed -n 's/^heard //p' "$work/record-fast")
  if [[ -n $(tr ' ' '\n' <<<"$heard" | grep -vx 3f) ]]; then
    echo "ok   $on: the device at 19200 heard: $heard"
  else
    fail "the device at 19200 heard only clean queries: ${heard:-nothing}"
  fi
fi

# --- what the adapter was asked, from QEMU's trace, in the windows the
# cases opened: every control request, standard or vendor, by its number
# (bRequestType and bRequest), FTDI's own by name. Each window's trace is
# kept in the work folder as trace-NAME.
declare -A request_names=([4000]=reset [4001]=modem-control [4002]=flow-control
  [4003]=baud-rate [4004]=data-format [c005]=modem-status)
window() {
  local begin=${window_begin[$1]:-} end=${window_end[$1]:-}
  [[ -n $begin && -n $end ]] && sed -n "$((begin + 1)),${end}p" "$work/trace" | tee "$work/trace-$1"
}
# requests NAME: the requests in the window NAME, in all and of each kind.
requests() {
  local count request total=0 summary=()
  while read -r count request; do
    total=$((total + count))
    summary+=("${request_names[$request]:-0x$request} $count")
  done < <(window "$1" | sed -n 's/.* got control 0x\([0-9a-f]*\),.*/\1/p' | sort | uniq -c)
  local IFS=,
  echo "$total (${summary[*]})" | sed 's/,/, /g'
}
if [[ $driver == ftdi_sio && -z $(grep -F found-otherwise <<<"${!window_end[*]}") ]]; then
  fail "the adapter's requests were never traced"
elif [[ $driver == ftdi_sio ]]; then
  # The last speed and format the adapter was given in the run.
  baud=$(window found-otherwise | sed -n 's/.*usb_serial_set_baud.* baud rate //p' | tail -1)
  format=$(window found-otherwise | sed -n 's/.*usb_serial_set_data dev [0-9:]* //p' | tail -1)
  if [[ $baud == 9600 && $format == "parity N, data bits 8, stop bits 1" ]]; then
    echo "ok   $on: port found at 19200 7E2: the adapter was last asked for 9600, $format"
  else
    fail "port found at 19200 7E2: the adapter was last asked for ${baud:-no speed}, ${format:-no format}"
  fi
  for found in 9600-8N1 19200-7E2; do
    probe_requests=$(requests "bench-probe-$found")
    baseline_requests=$(requests "bench-baseline-$found")
    echo "$on: requests to the adapter in one run from a port at $found:" \
      "probe ${probe_requests}; C baseline ${baseline_requests}"
    # Each request is a round trip on a real adapter: probe asks what the
    # baseline asks, no more and no less.
    if [[ $probe_requests != "$baseline_requests" ]]; then
      fail "from a port at $found probe's requests to the adapter are not the C baseline's: probe $probe_requests; C baseline $baseline_requests"
    fi
  done
fi
exit $failed
