#!/usr/bin/env bash
# Fetches what a test machine boots, for one Debian architecture, into
# CACHE/ARCH: the current stock kernel (the package linux-image-ARCH depends
# on) and busybox-static, each downloaded with apt-get and unpacked with
# dpkg-deb, never installed here; and in CACHE/ARCH/udev, Debian's udev with
# the libraries its programs link against, for the machines that run it. For amd64 it also unpacks the kernel's ELF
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

# The kernel package that linux-image-FLAVOUR names today: the flavour is the
# architecture's name, but for armhf's one kernel for every ARMv7 board.
flavour=$arch
[[ $arch == armhf ]] && flavour=armmp
kernel=$(apt-cache depends "linux-image-$flavour:$arch" 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -1 || true)
[[ -n $kernel ]] ||
  unavailable "no linux-image-$flavour for $arch in apt's lists (for a foreign architecture: dpkg --add-architecture $arch && apt-get update)"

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

# The udev package and the libraries it depends on: the packages from the
# dependency fields (the lib* ones, followed to their own), the files from
# the programs' NEEDED entries and their loader, so that a guest whose shell
# is the static busybox can run them.
udev_version=$(apt-cache show --no-all-versions "udev:$arch" 2>/dev/null | sed -n 's/^Version: //p' | head -1)
[[ -n $udev_version ]] || unavailable "no udev for $arch in apt's lists"
if [[ ! -f $dir/udev-$udev_version.done ]]; then
  rm -rf "$dir/udev" "$dir/udev-packages" "$dir/debs"
  mkdir -p "$dir/udev" "$dir/udev-packages" "$dir/debs"
  declare -A listed=([udev]=1)
  packages=() wanted=(udev)
  while ((${#wanted[@]})); do
    packages+=("${wanted[@]}")
    depends=$(apt-cache show --no-all-versions "${wanted[@]/%/:$arch}" | sed -n 's/^\(Pre-\)\?Depends: //p' |
      tr ',' '\n' | sed 's/|.*//; s/(.*//; s/:any//; s/ //g' | grep '^lib' | sort -u || true)
    wanted=()
    for package in $depends; do
      [[ -n ${listed[$package]:-} ]] || wanted+=("$package")
      listed[$package]=1
    done
  done
  (cd "$dir/debs" && apt-get download "${packages[@]/%/:$arch}" >/dev/null 2>&1) ||
    unavailable "apt-get download ${packages[*]} for $arch failed"
  unpacked=$dir/udev-packages
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$unpacked"
  done
  rm -rf "$dir/debs"
  # take PATH: copies PATH (relative to the unpacked packages) into the udev
  # tree, and what it links to.
  take() {
    [[ -e $dir/udev/$1 || -L $dir/udev/$1 ]] && return
    (cd "$unpacked" && cp -a --parents "$1" "$dir/udev/")
    if [[ -L $unpacked/$1 ]]; then
      local target
      target=$(readlink "$unpacked/$1")
      [[ $target == /* ]] || target=$(dirname "$1")/$target
      take "$(realpath -m -s --relative-to=/ "/$target")"
    fi
  }
  # needs FILE: the library files FILE names, found in the unpacked packages.
  needs() {
    local library
    for library in $(readelf -d "$unpacked/$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      (cd "$unpacked" && find lib usr/lib -name "$library" | head -1)
    done
  }
  programs=(bin/udevadm $(cd "$unpacked" && find lib/udev -maxdepth 1 -type f -perm -u+x))
  for file in "${programs[@]}" lib/systemd/systemd-udevd lib/udev/rules.d etc/udev; do
    take "$file"
  done
  loader=$(readelf -l "$unpacked/bin/udevadm" | sed -n 's/.*interpreter: \/\(.*\)\]/\1/p')
  [[ -n $loader ]] || unavailable "no loader named in $arch udevadm"
  take "$loader"
  queue=("${programs[@]}")
  while ((${#queue[@]})); do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for library in $(needs "$file"); do
      if [[ ! -e $dir/udev/$library ]]; then
        take "$library"
        queue+=("$library")
      fi
    done
  done
  rm -rf "$unpacked"
  touch "$dir/udev-$udev_version.done"
fi
echo "$arch: $kernel, busybox-static and udev $udev_version in $dir"
