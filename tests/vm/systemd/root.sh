#!/usr/bin/env bash
# Makes the systemd machine's system once, into
# CACHE/systemd-RELEASE-amd64/KEY: a Debian root of RELEASE (bookworm,
# trixie, ...) made by mmdebstrap from Debian's archive with systemd as
# PID 1, udev, dash as /bin/sh and Debian's own kernel and initramfs, as an
# ext4 image (root.img) and the kernel and initramfs beside it (vmlinuz,
# initrd). KEY is this script's own checksum: a change here makes a new
# root, and a root made before is used without asking the archive. The
# program itself is not in it: each run installs the .deb it is given.
# Where it cannot be done, CACHE/systemd-RELEASE-amd64/unavailable says why
# and the status is 77.
#   root.sh CACHE RELEASE
set -euo pipefail
here=$(dirname "$(readlink -f "$0")")
release=$2
base=$1/systemd-$release-amd64
key=$(sha256sum "$here/root.sh" | cut -c1-16)
dir=$base/$key
mkdir -p "$base"
rm -f "$base/unavailable"
if [[ -f $dir/done ]]; then
  echo "systemd root $release $key in $dir, as made before"
  exit 0
fi
unavailable() {
  echo "$*" | tee "$base/unavailable"
  exit 77
}
command -v mmdebstrap >/dev/null || unavailable "mmdebstrap not found (Debian: mmdebstrap)"
command -v mkfs.ext4 >/dev/null || unavailable "mkfs.ext4 not found (Debian: e2fsprogs)"
# Roots made for an older version of this script go.
rm -rf "${base:?}"/*/
mkdir -p "$dir"
tree=$dir/tree
# The machine's cases come on a second disk as a tar (/dev/vdb); the unit
# below unpacks it and runs them, on the console, and powers off after,
# whatever they end with. getty keeps off the console.
# shellcheck disable=SC2016
mmdebstrap --variant=essential --mode=root --format=directory \
  --include=systemd,systemd-sysv,udev,dbus,linux-image-amd64,initramfs-tools \
  --customize-hook='echo vm >"$1/etc/hostname"' \
  --customize-hook='ln -sf /dev/null "$1/etc/systemd/system/serial-getty@ttyS0.service"' \
  --customize-hook='ln -sf /dev/null "$1/etc/systemd/system/getty@tty1.service"' \
  --customize-hook='cat >"$1/etc/systemd/system/vm-cases.service" <<UNIT
[Unit]
Description=The systemd machine'"'"'s cases
After=multi-user.target
SuccessAction=poweroff-force
FailureAction=poweroff-force
[Service]
Type=oneshot
ExecStart=/bin/sh -c "mkdir -p /run/vm && tar -xf /dev/vdb -C /run/vm && exec /bin/sh /run/vm/cases.sh"
StandardOutput=tty
StandardError=inherit
TTYPath=/dev/ttyS0
[Install]
WantedBy=multi-user.target
UNIT
ln -sf ../vm-cases.service "$1/etc/systemd/system/multi-user.target.wants/vm-cases.service"' \
  "$release" "$tree" http://deb.debian.org/debian >"$dir/mmdebstrap.log" 2>&1 ||
  unavailable "mmdebstrap failed: $(tail -3 "$dir/mmdebstrap.log" | tr '\n' ' ')"
cp "$tree"/boot/vmlinuz-* "$dir/vmlinuz"
cp "$tree"/boot/initrd.img-* "$dir/initrd"
mkfs.ext4 -q -F -d "$tree" -L root "$dir/root.img" 1500M ||
  unavailable "mkfs.ext4 -d failed"
rm -rf "$tree"
touch "$dir/done"
echo "systemd root $release $key made in $dir"
