#!/usr/bin/env bash
# Fetches what a test machine boots, for one Debian architecture, into
# CACHE/ARCH: the current stock kernel (the package linux-image-ARCH depends
# on) and busybox-static, each downloaded with apt-get and unpacked with
# dpkg-deb, never installed here. For amd64 it also unpacks the kernel's ELF
# image from its bzImage, which QEMU boots straight through PVH, seconds faster.
# Done once: a later run finds the system in the cache and uses it without
# asking apt at all (an apt-get update elsewhere on the machine cannot make
# it fail); emptying the cache fetches the kernel of the day again. Where it
# cannot be done, CACHE/ARCH/unavailable says why and the status is 77.
#   fetch-system.sh CACHE ARCH
set -euo pipefail
cache=$1
arch=$2
dir=$cache/$arch
mkdir -p "$dir"
rm -f "$dir/unavailable"

fetched=$(find "$dir" -maxdepth 1 -name '*.done' -printf '%f\n' | head -1)
if [[ -n $fetched && -d $dir/root ]]; then
  echo "$arch: ${fetched%.done} and busybox-static in $dir, as fetched before"
  exit 0
fi

unavailable() {
  echo "$*" | tee "$dir/unavailable"
  exit 77
}

# The kernel package that linux-image-ARCH names today.
kernel=$(apt-cache depends "linux-image-$arch:$arch" 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -1 || true)
[[ -n $kernel ]] ||
  unavailable "no linux-image-$arch for $arch in apt's lists (for a foreign architecture: dpkg --add-architecture $arch && apt-get update)"

if [[ ! -f $dir/$kernel.done ]]; then
  rm -rf "$dir/root" "$dir/debs"
  mkdir -p "$dir/root" "$dir/debs"
  # apt-get download writes into the current directory, as the _apt user
  # where it can.
  (cd "$dir/debs" && apt-get download "$kernel:$arch" "busybox-static:$arch" >/dev/null 2>&1) ||
    unavailable "apt-get download $kernel:$arch busybox-static:$arch failed"
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir/root"
  done
  rm -rf "$dir/debs"
  if [[ $arch == amd64 ]]; then
    bzimage=$(echo "$dir"/root/boot/vmlinuz-*)
    # The compressed kernel inside the bzImage starts with the xz magic.
    offset=$(LC_ALL=C grep -obUaP -m1 '\xfd7zXZ\x00' "$bzimage" | cut -d: -f1 || true)
    if [[ -n $offset ]] &&
      xz -dc --single-stream <(tail -c +$((offset + 1)) "$bzimage") >"$dir/vmlinux" 2>/dev/null &&
      [[ $(head -c 4 "$dir/vmlinux" | od -An -tx1 | tr -d ' ') == 7f454c46 ]]; then
      :
    else
      rm -f "$dir/vmlinux"
    fi
  fi
  touch "$dir/$kernel.done"
fi
echo "$arch: $kernel and busybox-static in $dir"
