#!/usr/bin/env bash
# Shows that the one line at the top of doc/packages.md installs everything
# `cmake --workflow --preset package` needs: on a fresh Debian root of RELEASE
# (bookworm unless given) made with mmdebstrap (its essential packages and
# apt, nothing else) it runs that
# line as written, then the package workflow on a copy of these sources (the
# files git tracks, as they are in the working tree), and checks that every
# package was made. Needs root, mmdebstrap and Debian's mirror; on amd64, whose
# packages it expects. Takes some minutes, most of them downloading.
#   check-package-prerequisites.sh [RELEASE]
set -euo pipefail
cd "$(dirname "$0")/.."
release=${1:-bookworm}

# The line, as doc/packages.md gives it: the first that starts so.
line=$(grep -m1 '^apt-get update && apt-get install ' doc/packages.md) ||
  { echo "doc/packages.md: no line starting 'apt-get update && apt-get install '"; exit 1; }
version=$(sed -n 's/^project(probe VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
expected=("probe_${version}_amd64.deb" "probe-${version}-1.x86_64.rpm"
          "probe-${version}-linux-x86_64.tar.gz" "probe-${version}-windows-x86_64.zip"
          "probe-${version}-windows-x86.zip")

if [[ $(id -u) != 0 ]]; then
  echo "needs root (mmdebstrap and chroot)"
  exit 77
fi
if ! command -v mmdebstrap >/dev/null; then
  echo "mmdebstrap not found (apt-get install mmdebstrap)"
  exit 77
fi

work=$(mktemp -d /var/tmp/probe-prerequisites.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
start=$SECONDS

echo "=== a fresh $release root: essential packages and apt"
# Unstable's mirror may serve a Release file past its date.
apt_options=()
case $release in
  sid | unstable) apt_options=(--aptopt='Acquire::Check-Valid-Until "false"') ;;
esac
mmdebstrap --quiet --variant=apt --mode=root "${apt_options[@]}" "$release" "$root"
mkdir "$root/src"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$root/src"
cp /etc/resolv.conf "$root/etc/resolv.conf"
made=$SECONDS

# In a mount namespace of its own, so that /dev and /proc in the root go when
# it ends, whatever fails; with an empty environment, as a root login has.
echo "=== inside: $line"
status=0
unshare --mount --propagation private bash -euo pipefail -c '
  root=$1 line=$2
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    chroot "$root" bash -euo pipefail -c "
      cd /src
      $line
      echo \"=== inside: cmake --workflow --preset package\"
      cmake --workflow --preset package" </dev/null
' inside "$root" "$line" || status=$?

missing=0
for package in "${expected[@]}"; do
  if [[ -s $root/src/build/package/packages/$package ]]; then
    echo "made: $package"
  else
    echo "NOT made: $package"
    missing=1
  fi
done
echo "seconds: $((made - start)) for the root, $((SECONDS - made)) for the line and the workflow"
if ((missing || status)); then
  echo "the line in doc/packages.md does not install all the package workflow needs"
  exit 1
fi
echo "the line in doc/packages.md installs all the package workflow needs"
