#!/usr/bin/env bash
# Fetches what a test machine boots, for one Debian release and architecture,
# into CACHE/RELEASE/ARCH: the release's stock kernel (the package
# linux-image-ARCH depends on) and busybox-static, each downloaded with
# apt-get and unpacked with dpkg-deb, never installed here; and in
# CACHE/RELEASE/ARCH/udev, the release's udev with the libraries its programs
# link against, for the machines that run it. For amd64 it also unpacks the
# kernel's ELF image from its bzImage, which QEMU boots straight through PVH,
# seconds faster.
# apt reads the release's lists from a state of its own in the cache
# (CACHE/RELEASE/ARCH/apt), with the architecture as its native one and
# Debian's archive keyring: the host's sources, lists and foreign
# architectures are neither read nor touched, so a Debian 12 host fetches
# Debian 13's kernel as a Debian 13 host fetches Debian 12's.
# Done once: a later run finds the system in the cache and uses it without
# asking apt at all; emptying the cache fetches the release's kernel of the
# day again. Where it cannot be done, CACHE/RELEASE/ARCH/unavailable says why
# and the status is 77.
#   fetch-system.sh CACHE RELEASE ARCH
set -euo pipefail
cache=$1
release=$2
arch=$3
dir=$cache/$release/$arch
mkdir -p "$dir"
rm -f "$dir/unavailable"

# Both the kernel and udev, or a fetch that stopped between them is taken
# up again.
fetched=$(find "$dir" -maxdepth 1 -name 'linux-image-*.done' -printf '%f\n')
udev_fetched=$(find "$dir" -maxdepth 1 -name 'udev-*.done' -printf '%f\n')
if [[ -n $fetched && -n $udev_fetched && -d $dir/root ]]; then
  echo "$release $arch: ${fetched%.done}, busybox-static and ${udev_fetched%.done} in $dir, as fetched before"
  exit 0
fi

unavailable() {
  echo "$*" | tee "$dir/unavailable"
  exit 77
}

for tool in apt-get apt-cache dpkg-deb readelf xz; do
  command -v "$tool" >/dev/null || unavailable "no $tool to fetch the system with (Debian: apt, dpkg, binutils, xz-utils)"
done

# The release's own lists, fetched once into the cache.
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[[ -r $keyring ]] || unavailable "no $keyring to check $release's lists with (Debian: debian-archive-keyring)"
state=$dir/apt
apt_options=(-o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/none"
  -o "Dir::Etc::Preferences=$state/none" -o "Dir::Etc::PreferencesParts=$state/none"
  -o "Dir::State=$state/lib" -o "Dir::State::status=$state/status" -o "Dir::Cache=$state/cache"
  -o "APT::Architecture=$arch" -o "APT::Architectures=$arch" -o "Acquire::Languages=none")
if [[ ! -f $state/updated ]]; then
  rm -rf "$state"
  mkdir -p "$state/none" "$state/lib/lists/partial" "$state/cache/archives/partial"
  : >"$state/status"
  echo "deb [signed-by=$keyring] http://deb.debian.org/debian $release main" >"$state/sources.list"
  apt-get "${apt_options[@]}" update >"$state/update.log" 2>&1 ||
    unavailable "apt-get update for $release $arch failed: $(tail -1 "$state/update.log")"
  touch "$state/updated"
fi
apt_get() { apt-get "${apt_options[@]}" "$@"; }
apt_cache() { apt-cache "${apt_options[@]}" "$@"; }

# The kernel package that linux-image-FLAVOUR names: the flavour is the
# architecture's name, but for armhf's one kernel for every ARMv7 board.
flavour=$arch
[[ $arch == armhf ]] && flavour=armmp
kernel=$(apt_cache depends "linux-image-$flavour" 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -1 || true)
[[ -n $kernel ]] || unavailable "no linux-image-$flavour in $release's lists for $arch"

if [[ ! -f $dir/$kernel.done ]]; then
  rm -rf "$dir/root" "$dir/debs"
  mkdir -p "$dir/root" "$dir/debs"
  # apt-get download writes into the current directory, as the _apt user
  # where it can.
  (cd "$dir/debs" && apt_get download "$kernel" busybox-static >/dev/null 2>&1) ||
    unavailable "apt-get download $kernel busybox-static for $release $arch failed"
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir/root"
  done
  rm -rf "$dir/debs"
  # Since Debian 13 (merged /usr) busybox is in usr/bin and the modules in
  # usr/lib/modules: the harness finds them where Debian 12 has them.
  if [[ ! -e $dir/root/bin/busybox ]]; then
    mkdir -p "$dir/root/bin"
    cp "$dir/root/usr/bin/busybox" "$dir/root/bin/busybox"
  fi
  if [[ ! -e $dir/root/lib/modules ]]; then
    mkdir -p "$dir/root/lib"
    ln -s ../usr/lib/modules "$dir/root/lib/modules"
  fi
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
# dependency fields that are libraries (Section: libs, as zlib1g is beside
# the lib* ones), followed to their own; then the files from the programs'
# NEEDED entries and their loader, so that a guest whose shell is the static
# busybox can run them.
udev_version=$(apt_cache show --no-all-versions udev 2>/dev/null | sed -n 's/^Version: //p' | head -1)
[[ -n $udev_version ]] || unavailable "no udev in $release's lists for $arch"
if [[ ! -f $dir/udev-$udev_version.done ]]; then
  rm -rf "$dir/udev" "$dir/udev-packages" "$dir/debs"
  mkdir -p "$dir/udev" "$dir/udev-packages" "$dir/debs"
  declare -A listed=([udev]=1)
  packages=() wanted=(udev)
  while ((${#wanted[@]})); do
    packages+=("${wanted[@]}")
    depends=$(apt_cache show --no-all-versions "${wanted[@]}" | sed -n 's/^\(Pre-\)\?Depends: //p' |
      tr ',' '\n' | sed 's/|.*//; s/(.*//; s/:any//; s/ //g' | sort -u || true)
    wanted=()
    for package in $depends; do
      [[ -z ${listed[$package]:-} ]] || continue
      listed[$package]=1
      # All of apt-cache's output read (grep -q would end the pipe early,
      # and apt-cache's SIGPIPE fail it now and then).
      section=$(apt_cache show --no-all-versions "$package" 2>/dev/null | sed -n 's/^Section: //p' || true)
      [[ ${section%%$'\n'*} != libs ]] || wanted+=("$package")
    done
  done
  (cd "$dir/debs" && apt_get download "${packages[@]}" >/dev/null 2>&1) ||
    unavailable "apt-get download ${packages[*]} for $release $arch failed"
  unpacked=$dir/udev-packages
  for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$unpacked"
  done
  rm -rf "$dir/debs"
  # The guest's tree is not merged: a merged release's usr/bin, usr/lib and
  # the rest are copied to where the guest and udev.sh look (bin,
  # lib/udev, lib/systemd/systemd-udevd), and its udevd, which looks in
  # /usr/lib/udev only, finds lib/udev there through a link.
  merged=false
  [[ -d $unpacked/usr/lib/udev ]] && merged=true
  for folder in bin sbin lib lib64; do
    if [[ -d $unpacked/usr/$folder && ! -L $unpacked/usr/$folder ]]; then
      mkdir -p "$unpacked/$folder"
      cp -a "$unpacked/usr/$folder/." "$unpacked/$folder/"
    fi
  done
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
  mapfile -t programs < <(echo bin/udevadm && cd "$unpacked" && find lib/udev -maxdepth 1 -type f -perm -u+x)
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
  # udevd's RUNPATH names usr/lib/TRIPLET/systemd, where it is merged.
  if $merged; then
    mkdir -p "$dir/udev/usr/lib"
    for folder in "$dir"/udev/lib/udev "$dir"/udev/lib/*-linux-gnu*; do
      ln -s "../../lib/${folder##*/}" "$dir/udev/usr/lib/${folder##*/}"
    done
  fi
  rm -rf "$unpacked"
  touch "$dir/udev-$udev_version.done"
fi
echo "$release $arch: $kernel, busybox-static and udev $udev_version in $dir"
