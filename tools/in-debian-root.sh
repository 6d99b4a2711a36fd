#!/usr/bin/env bash
# Runs a command as root in a Debian root of RELEASE (trixie, sid, ...), in
# /src, a copy of these sources (the files git tracks, as they are in the
# working tree, and git's own folder).
#
# The root is kept between runs under /var/cache/probe-ci/RELEASE
# (PROBE_CI_CACHE for another folder): made once with mmdebstrap and the
# packages `.ci/run --packages RELEASE` names, and brought up to date with
# apt when that list changes. Its /src is made afresh each run.
#
# It runs in a mount namespace of its own, so that all it mounts goes when it
# ends, whatever fails: the root bound onto itself (so that / is a mount
# point inside, as the tests that make mount namespaces need), /dev and /sys
# bound, a /proc and a /run of its own. On unstable, whose mirror may serve
# a Release file past its date, apt does not check that date.
#
# Exits with the command's status; 77, saying why, where the root's
# packages cannot be installed from the archive at the moment.
#   in-debian-root.sh RELEASE COMMAND [ARGUMENT...]
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# < 2)); then
  echo "usage: in-debian-root.sh RELEASE COMMAND [ARGUMENT...]" >&2
  exit 2
fi
release=$1
shift
if [[ $(id -u) != 0 ]]; then
  echo "in-debian-root.sh: needs root (mmdebstrap, chroot, mounts)" >&2
  exit 1
fi
for program in mmdebstrap unshare chroot; do
  if ! command -v "$program" >/dev/null; then
    echo "in-debian-root.sh: $program not found (apt-get install mmdebstrap util-linux)" >&2
    exit 1
  fi
done

cache=${PROBE_CI_CACHE:-/var/cache/probe-ci}/$release
root=$cache/root
mapfile -t packages < <(.ci/run --packages "$release")
wanted=$(printf '%s\n' "${packages[@]}" | sort)
# Foreign architectures, from the packages that name one (wine32:i386).
architectures=amd64
for foreign in $(printf '%s\n' "${packages[@]}" | sed -n 's/.*:\([a-z0-9]*\)$/\1/p' | sort -u); do
  architectures+=,$foreign
done
apt_options=()
case $release in
  sid | unstable) apt_options=(--aptopt='Acquire::Check-Valid-Until "false"') ;;
esac

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# apt's errors, for the reason a skip gives.
cannot_install() {
  echo "=== $release: the packages cannot be installed from the archive now:"
  grep -E '^(E|W): |^ [^ ].* : (Depends|Breaks|Conflicts|PreDepends)' "$log" | sort -u | head -20 || :
  exit 77
}

# A command in the root, in a mount namespace of its own and an empty
# environment, as a root login has; within $bound seconds where that is set.
in_root() {
  local bounded=()
  [[ -z ${bound-} ]] || bounded=(timeout "$bound")
  "${bounded[@]}" unshare --mount --propagation private bash -euo pipefail -c '
    root=$1
    shift
    mount --bind "$root" "$root"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=0755 tmpfs "$root/run"
    mkdir -m 1777 "$root/run/lock"
    cd "$root"
    exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive chroot "$root" "$@" </dev/null
  ' in_root "$root" "$@"
}

# A bound on making or refreshing the root, wide (a slow mirror takes some
# minutes), so that a mirror that stops answering ends the run.
download_bound=1800
mkdir -p "$cache"
if [[ ! -d $root ]]; then
  echo "=== $release: making its root with mmdebstrap, once (kept in $cache)"
  rm -rf "$root.new" "$cache/packages"
  timeout "$download_bound" mmdebstrap --variant=apt --mode=root --architectures="$architectures" \
    "${apt_options[@]}" --include="$(IFS=,; echo "${packages[*]}")" \
    "$release" "$root.new" 2>&1 | tee "$log" || { rm -rf "$root.new"; cannot_install; }
  mv "$root.new" "$root"
  printf '%s\n' "$wanted" >"$cache/packages"
elif [[ $(cat "$cache/packages" 2>/dev/null) != "$wanted" ]]; then
  echo "=== $release: the root's package list changed: apt brings it up to date"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  for foreign in ${architectures//,/ }; do
    [[ $foreign == amd64 ]] || in_root dpkg --add-architecture "$foreign"
  done
  { bound=$download_bound in_root apt-get update &&
      bound=$download_bound in_root apt-get install -y --no-install-recommends "${packages[@]}"; } \
    2>&1 | tee "$log" ||
    cannot_install
  printf '%s\n' "$wanted" >"$cache/packages"
fi

rm -rf "$root/src"
mkdir "$root/src"
{ git ls-files -z; printf '.git\0'; } | tar --null -T - -cf - | tar -xf - -C "$root/src"
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "=== $release: in its root: $*"
in_root bash -c 'cd /src && exec "$@"' bash "$@"
