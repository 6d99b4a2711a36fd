#!/usr/bin/env bash
# Checks the packages of a package build as a user would meet them: the .deb's
# fields and files, lintian, the .rpm's fields, files and changelog, rpmlint,
# the .tar.gz's and the .zips' files (a .zip's README the Windows users' own,
# with nothing of Linux in it), the udev rule example in each Linux package
# (an example only, no rule in it active; udevadm verify, where udev has it,
# accepting each rule made active), probe-log and its units in each Linux
# package installed as a user would (the .tar.gz in /usr/local): systemd
# finding them, not enabled, systemd-analyze verify accepting them where they
# are installed, ExecStart= the installed probe-log, probe-log found on PATH
# logging a reply; that every link of each package's README and its pages
# resolves inside that package, and the programs themselves, each unpacked
# and run (a cross build's under its emulator, on the CPU that names) through
# one exchange against the simulated device (the Linux one as /dev/ttyS3 in a
# private mount namespace, each probe.exe under Wine). Also installs the
# build with cmake --install --strip and checks and runs what it installed.
# Every wait has a bound that fails naming what it waited for. Needs root,
# the simulator, dpkg-deb, lintian, rpm, rpmlint, cpio, systemd (systemctl,
# systemd-analyze), man, unzip and wine (wine32 for the 32-bit probe.exe).
#   check-packages.sh PACKAGE_BUILD_DIR SIMULATOR
set -euo pipefail
build=$(readlink -f "$1")
simulator=$(readlink -f "$2")
tools=$(dirname "$(readlink -f "$0")")
source_dir=$(dirname "$tools")
packages=$build/packages

# What the build says the packages are.
setting() { sed -n "s/^set($1 \"\(.*\)\")$/\1/p" "$build/CPackConfig.cmake"; }
version=$(setting CPACK_PACKAGE_VERSION)
architecture=$(setting CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
# A static program comes in the .tar.gz alone.
deb=
if [[ ";$(setting CPACK_GENERATOR);" == *";DEB;"* ]]; then
  deb=$packages/probe_${version}_${architecture}.deb
fi
tgz=$packages/$(setting CPACK_PACKAGE_FILE_NAME).tar.gz
rpm_architecture=$(setting CPACK_RPM_PACKAGE_ARCHITECTURE)
rpm=
if [[ -n $rpm_architecture ]]; then
  rpm=$packages/probe-${version}-1.${rpm_architecture}.rpm
fi
mapfile -t zips < <(compgen -G "$packages/probe-${version}-windows-*.zip" || true)
# A cross build's programs run here under its emulator (as_dev_ttyS3).
emulator=$(setting CPACK_PROBE_EMULATOR)
export emulator tools

# Bounds on every wait, each only to end a broken run (a probe.exe that
# loops in Wine's read once its device is gone, a device that never starts):
# wide, so that a busy machine passes well inside them. A wait that runs out
# fails, naming what it waited for.
ready_within=60    # the simulated device's first line, once started
exchange_within=300 # one run of the program checked (Wine's first is slow)
end_within=60      # the simulated device ending on SIGTERM
wine_within=300    # wineboot making a prefix, wineserver ending

scratch=$(mktemp -d)
export scratch
device=
# end_device: ends the simulated device of an exchange and waits for it,
# within $end_within s. One that has already ended is no failure: it may
# have given up on its own.
end_device() {
  [[ -n $device ]] || return 0
  kill -TERM "$device" 2>/dev/null || true
  if ! timeout "$end_within" tail --pid="$device" -f /dev/null; then
    fail "the simulated device $device did not end within $end_within s of SIGTERM"
    kill -KILL "$device" 2>/dev/null || true
  fi
  wait "$device" 2>/dev/null || true
  device=
}
cleanup() {
  end_device
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# The udev rule example: shipped for users to copy and edit, never as a rule
# udev reads, which would take someone's device for COM4 unasked.
rule_example=share/doc/probe/examples/99-com4.rules
# rule_example WHAT FILE LIST: FILE is the example as the sources have it,
# with every rule in it commented out, so that a copy left unedited matches
# nothing; and LIST, the package's files, holds nothing where udev reads rules.
rule_example() {
  local active udev_files
  active=$(grep -nEv '^[[:space:]]*(#|$)' "$2" || true)
  udev_files=$(grep -E '(^|/)(etc|lib)/udev(/|$)' <<<"$3" || true)
  if ! cmp -s "$2" "$source_dir/doc/examples/99-com4.rules"; then
    fail "$1: the udev rule example is not the one in the sources"
  elif [[ -n $active ]]; then
    fail "$1: the udev rule example has rules not commented out: $active"
  elif [[ -n $udev_files ]]; then
    fail "$1: installs where udev reads rules: $(echo $udev_files)"
  else
    pass "$1: the udev rule example, every rule in it commented out, and nothing where udev reads rules"
  fi
  rule_verified "$1" "$2"
}
# rule_verified WHAT FILE: udevadm verify accepts the example as shipped and
# each of its rules made active as it says (its one line uncommented).
rule_verified() {
  local line said refused=
  if ! udevadm verify --help >/dev/null 2>&1; then
    echo "skip: $1: this udev has no udevadm verify (Debian 12's udev 252 has none; 13's 257 has)"
    return
  fi
  said=$(udevadm verify --no-summary "$2" 2>&1) || refused="as shipped: $said"
  for line in $(grep -n '^#[A-Z].*SYMLINK+=' "$2" | cut -d: -f1); do
    sed "${line}s/^#//" "$2" >"$scratch/99-com4.rules"
    said=$(udevadm verify --no-summary "$scratch/99-com4.rules" 2>&1) ||
      refused="$refused line $line made active: $said"
  done
  if [[ -n $refused ]]; then
    fail "$1: udevadm verify refuses the udev rule example: $refused"
  else
    pass "$1: udevadm verify accepts the udev rule example, and each of its rules made active"
  fi
}

# Unattended use as a package gives it: probe-log a command beside probe,
# and its units where systemd finds units, not enabled.
unattended=(bin/probe-log lib/systemd/system/probe-log.service lib/systemd/system/probe-log.timer
  share/man/man1/probe-log.1.gz)
unattended_in() { printf "$1/%s\n" "${unattended[@]}"; }
# as_installed ROOT PREFIX COMMAND...: runs COMMAND in a private mount
# namespace whose PREFIX shows the package's files (ROOT, a tree installed
# as a user would, holds them in ROOT/PREFIX) over the machine's own, as if
# installed there; the machine's PREFIX is left alone.
as_installed() {
  unshare --mount --propagation private sh -c \
    'mount -t overlay overlay -o "lowerdir=$1$2:$2" "$2" || exit 125; shift 2; exec "$@"' \
    sh "$@"
}
# unattended WHAT ROOT PREFIX: the package, installed at ROOT with its files
# in ROOT/PREFIX, has probe-log and its units as a user meets them: systemd
# finds the units and has them not enabled, ExecStart= runs the installed
# probe-log, systemd-analyze verify accepts the units as installed, and
# probe-log, found by its name, logs the device's reply.
unattended() {
  local what=$1 root=$2 prefix=$3 state said found
  local units=$prefix/lib/systemd/system
  if [[ ! -x $root$prefix/bin/probe-log ]]; then
    fail "$what: no executable $prefix/bin/probe-log"
    return
  fi
  # systemctl --root reads the units from where systemd reads them.
  state=$(systemctl --root="$root" is-enabled probe-log.timer probe-log.service 2>&1 | tr '\n' ' ' || true)
  if [[ $state != "disabled static " ]]; then
    fail "$what: systemd finds the timer and service $state, not disabled and static"
  else
    pass "$what: systemd finds probe-log.timer (disabled) and probe-log.service (static) in $units"
  fi
  found=$(sed -n 's/^ExecStart=//p' "$root$units/probe-log.service")
  [[ $found == "$prefix/bin/probe-log" ]] && pass "$what: ExecStart=$found, the installed probe-log" ||
    fail "$what: ExecStart=$found, not the installed $prefix/bin/probe-log"
  if ! said=$(as_installed "$root" "$prefix" \
    systemd-analyze verify --man=no "$units/probe-log.service" "$units/probe-log.timer" 2>&1) ||
    [[ -n $said ]]; then
    fail "$what: systemd-analyze verify refuses the installed units: $said"
  else
    pass "$what: systemd-analyze verify accepts the installed units"
  fi
  # Its page is probe's, where UNATTENDED USE tells of it.
  found=$(as_installed "$root" "$prefix" env -u MANPATH PATH=/usr/local/bin:/usr/bin:/bin man -w probe-log 2>&1 || true)
  if [[ -L $root$prefix/share/man/man1/probe-log.1.gz &&
    $(readlink "$root$prefix/share/man/man1/probe-log.1.gz") == probe.1.gz &&
    $(readlink -m "$found") == "$prefix/share/man/man1/probe.1.gz" ]]; then
    pass "$what: man -w probe-log finds probe's page, $found, through the link probe-log.1.gz"
  else
    fail "$what: man -w probe-log finds '$found', not probe.1.gz in $prefix/share/man/man1 through a link"
  fi
  report=probe-log exchange "$what: probe-log, run by its name" probe_log_by_name "$root" "$prefix"
}
# probe_log_by_name ROOT PREFIX: runs probe-log as installed, by its name
# from a user's PATH, with the device's $terminal as /dev/ttyS3.
# A cross build's probe cannot run here by itself: probe-log then finds at
# probe's path a script that runs the packaged probe under the emulator.
probe_log_by_name() {
  local -a run=(env PATH=/usr/local/bin:/usr/bin:/bin "$tools/with-ttyS3" "$terminal" probe-log)
  if [[ -z $emulator ]]; then
    as_installed "$1" "$2" "${run[@]}"
    return
  fi
  local -a under=()
  IFS=';' read -r -a under <<<"$emulator"
  under[0]=$(command -v "${under[0]}")
  local wrapper
  wrapper=$(mktemp "$scratch/probe-under-emulator.XXXXXX")
  printf '#!/bin/sh\nexec %s %q "$@"\n' "$(printf '%q ' "${under[@]}")" "$1$2/bin/probe" >"$wrapper"
  chmod 755 "$wrapper"
  as_installed "$1" "$2" sh -c 'mount --bind "$1" "$2" || exit 125; shift 2; exec "$@"' \
    sh "$wrapper" "$2/bin/probe" "${run[@]}"
}

# The user's pages of doc/ the build installs (PROBE_DOCUMENTATION_PAGES):
# beside the README in a Linux package, in doc/ in a .zip. The developers'
# pages stay in the sources.
IFS=';' read -r -a pages <<<"$(setting CPACK_PROBE_DOCUMENTATION_PAGES)"
# pages_in FOLDER: each page's path in FOLDER.
pages_in() { printf "$1/%s\n" "${pages[@]}"; }
# links_resolve WHAT ROOT README [PAGES_FOLDER]: every link in the installed
# README and its pages (beside it, or in PAGES_FOLDER) resolves inside the
# package, unpacked at ROOT.
links_resolve() {
  local listing folder=${4:-$(dirname "$3")}
  if listing=$(bash "$tools/check-links.sh" "$2" "$3" "${pages[@]/#/$folder/}"); then
    pass "$1: ${listing#links: }"
  else
    fail "$1: links of its README that do not resolve inside it:"
    echo "$listing"
  fi
}

# expect_files WHAT EXPECTED ACTUAL: the two sorted lists of files are equal.
expect_files() {
  if [[ $2 == "$3" ]]; then
    pass "$1 holds exactly: $(echo "$2" | tr '\n' ' ')"
  else
    fail "$1 holds other files than expected"
    diff <(echo "$2") <(echo "$3") || true
  fi
}

# exchange WHAT COMMAND...: runs COMMAND against a fresh simulated device
# whose terminal it finds in the environment as $terminal, and
# checks the two report lines (with line ends as given in $line_end), the exit
# status and that the device received exactly the query byte.
exchange() {
  local what=$1
  shift
  local folder=$scratch/device-$RANDOM
  mkdir "$folder"
  exec 3< <(exec "$simulator" --folder "$folder" --reply-text 'HELLO!' --record "$folder/record" \
    --give-up-after 120)
  device=$!
  if ! read -r -t "$ready_within" _ <&3; then
    fail "$what: the simulated device said nothing within $ready_within s of its start"
    end_device
    return
  fi
  export terminal=$folder/ttyS3
  # timeout ends the whole process group it leads: the program, and Wine's
  # or the emulator's processes under it.
  local status=0 started=$SECONDS
  (cd "$folder" && timeout --kill-after=10 "$exchange_within" bash -c '"$@"' exchange "$@") \
    >"$folder/output" 2>"$folder/errors" || status=$?
  end_device
  # 124 is also probe-log's own status for a run it ended.
  if ((status == 124 || status == 137)) && ((SECONDS - started >= exchange_within)); then
    fail "$what: no report and exit within $exchange_within s (ended by timeout)"
    # What it said on its way out (Wine's server dumps thousands of lines).
    tail -n 5 "$folder/errors"
    return
  fi
  if ((status != 0)); then
    tail -n 20 "$folder/errors"
  fi
  local output expected
  output=$(od -An -c "$folder/output" | tr -s ' ')
  expected=$(printf "HELLO!${line_end}48 45 4c 4c 4f 21 ${line_end}" | od -An -c | tr -s ' ')
  # probe-log's one line: the time, then probe's hex line.
  local logged='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z 48 45 4c 4c 4f 21 $'
  if [[ $status -ne 0 ]]; then
    fail "$what: exit status $status"
  elif [[ ${report:-probe} == probe && $output != "$expected" ]]; then
    fail "$what: printed$output instead of$expected"
  elif [[ ${report:-probe} == probe-log && ($(wc -l <"$folder/output") -ne 1 ||
    ! $(cat "$folder/output") =~ $logged) ]]; then
    fail "$what: printed$output, not one line of the time and the hex line"
  elif ! grep -qx 'received 3f' "$folder/record"; then
    fail "$what: the device $(head -1 "$folder/record")"
  else
    pass "$what: one exchange, the report and exit status 0"
  fi
}

# as_dev_ttyS3 PROGRAM: runs a Linux probe (under the build's emulator, if
# any) with the device's $terminal as /dev/ttyS3.
as_dev_ttyS3() {
  local -a run=()
  IFS=';' read -r -a run <<<"$emulator"
  if ((${#run[@]})); then
    run[0]=$(command -v "${run[0]}")
  fi
  "$tools/with-ttyS3" "$terminal" "${run[@]}" "$1"
}
# exchange runs its command under timeout, in a bash of its own.
export -f as_dev_ttyS3 as_installed probe_log_by_name

echo "== the build"
extra=$(find "$build" -path "$build/windows*" -prune -o -type f \( -name serial-device-sim -o -name probe-cwd \
  -o -name '*_test' \) -print)
[[ -z $extra ]] && pass "the build holds the program alone" || fail "the build holds: $extra"

line_end='\n'
if [[ -z $deb ]]; then
  echo "== no .deb in this build"
else
  echo "== the .deb: $deb"
  info=$(dpkg-deb --info "$deb")
  field() { sed -n "s/^ $1: //p" <<<"$info"; }
  for pair in "Package=probe" "Version=$version" "Architecture=$architecture" "Section=utils" \
    "Priority=optional"; do
    name=${pair%%=*}
    if [[ $(field "$name") == "${pair#*=}" ]]; then
      pass "$name: ${pair#*=}"
    else
      fail "$name is '$(field "$name")', not '${pair#*=}'"
    fi
  done
  if [[ $(field Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]]; then
    pass "Depends: $(field Depends)"
  else
    fail "Depends is '$(field Depends)', not libc6 alone"
  fi
  [[ $(field Maintainer) =~ ^.+\ \<.+@.+\>$ ]] && pass "Maintainer: $(field Maintainer)" ||
    fail "Maintainer is '$(field Maintainer)'"
  long_lines=$(sed -n '/^ Description:/,/^ [A-Z][a-z-]*:/p' <<<"$info" | grep -c '^  ' || true)
  [[ -n $(field Description) && $long_lines -ge 2 ]] &&
    pass "Description: $(field Description), and $long_lines lines more" ||
    fail "Description has no short and long part"
  expect_files "the .deb" "$({ printf '%s\n' ./usr/bin/probe ./usr/share/doc/probe/README.md \
    ./usr/share/doc/probe/changelog.gz ./usr/share/doc/probe/copyright \
    ./usr/share/doc/probe/examples/99-com4.rules ./usr/share/man/man1/probe.1.gz
    pages_in ./usr/share/doc/probe; unattended_in ./usr; } | sort)" \
    "$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"

  echo "== lintian"
  lintian_output=$(lintian --pedantic --info "$deb" 2>&1 | grep -v 'running with root privileges' || true)
  echo "${lintian_output:-(nothing to say)}"
  if grep -q '^E:' <<<"$lintian_output"; then
    fail "lintian reports errors"
  else
    pass "lintian reports no errors"
  fi
  # Pages in /usr/share/doc/probe/doc/, as the developers' once were.
  if grep -q 'repeated-path-segment' <<<"$lintian_output"; then
    fail "lintian --pedantic: repeated-path-segment"
  else
    pass "lintian --pedantic: no repeated-path-segment"
  fi

  echo "== the .deb unpacked"
  root=$scratch/root
  dpkg-deb -x "$deb" "$root"
  cmp -s "$root/usr/share/doc/probe/copyright" "$source_dir/LICENSE" &&
    pass "copyright is the licence" || fail "copyright is not the licence"
  links_resolve "the .deb" "$root" "$root/usr/share/doc/probe/README.md"
  zcat "$root/usr/share/man/man1/probe.1.gz" | grep -q "^\.TH PROBE 1 .* \"probe $version\"" &&
    pass "the manual page names probe $version" || fail "the manual page does not name $version"
  # Where a report goes, as the build was told (PROBE_BUG_REPORTS).
  bug_reports=$(sed -n 's/^PROBE_BUG_REPORTS:STRING=//p' "$build/CMakeCache.txt")
  zcat "$root/usr/share/man/man1/probe.1.gz" | sed -n '/^\.SH REPORTING BUGS/,/^\.SH/p' | tr '\n' ' ' |
    grep -qF "Report a bug $bug_reports," &&
    pass "the manual page sends bug reports $bug_reports" ||
    fail "the manual page's REPORTING BUGS does not say 'Report a bug $bug_reports,'"
  rule_example "the .deb" "$root/usr/$rule_example" "$(dpkg-deb --contents "$deb" | awk '{print $6}')"
  unattended "the .deb" "$root" /usr
  # The C library the program needs is the newest glibc version among its
  # symbols: the .deb must ask for that one.
  newest=$(readelf --dyn-syms --wide "$root/usr/bin/probe" | grep -o '@GLIBC_[0-9.]*' |
    sed 's/@GLIBC_//' | sort -V | tail -1)
  [[ $(field Depends) == "libc6 (>= $newest)" ]] &&
    pass "Depends names the newest glibc the program calls for, $newest" ||
    fail "Depends is '$(field Depends)', the program calls for glibc $newest"
  exchange "probe from the .deb as /usr/bin/probe" as_dev_ttyS3 "$root/usr/bin/probe"
fi

if [[ -z $rpm ]]; then
  echo "== no .rpm in this build"
elif [[ ! -f $rpm ]]; then
  fail "the build makes an .rpm, but there is no $rpm"
else
  echo "== the .rpm: $rpm"
  for pair in "NAME=probe" "VERSION=$version" "RELEASE=1" "ARCH=$rpm_architecture" "LICENSE=MIT"; do
    name=${pair%%=*}
    value=$(rpm -qp --qf "%{$name}" "$rpm")
    if [[ $value == "${pair#*=}" ]]; then
      pass "$name: $value"
    else
      fail "$name is '$value', not '${pair#*=}'"
    fi
  done
  requires=$(rpm -qp --requires "$rpm" | grep -v '^rpmlib(' || true)
  [[ $requires == "glibc >= $newest" ]] &&
    pass "Requires names the newest glibc the program calls for: $requires" ||
    fail "Requires is '$(echo $requires)', the program calls for glibc $newest"
  expect_files "the .rpm" "$({ printf '%s\n' /usr/bin/probe /usr/share/doc/probe/README.md \
    /usr/share/doc/probe/examples/99-com4.rules /usr/share/licenses/probe/LICENSE \
    /usr/share/man/man1/probe.1.gz; pages_in /usr/share/doc/probe; unattended_in /usr; } | sort)" \
    "$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" | awk '$1 !~ /^d/ {print $2}' | sort)"
  [[ $(rpm -qp --licensefiles "$rpm") == /usr/share/licenses/probe/LICENSE ]] &&
    pass "the licence is marked as the licence" || fail "licence files: $(rpm -qp --licensefiles "$rpm")"
  [[ $(rpm -qp --docfiles "$rpm" | sort) == "$({ printf '%s\n' /usr/share/doc/probe/README.md \
    /usr/share/doc/probe/examples/99-com4.rules /usr/share/man/man1/probe.1.gz \
    /usr/share/man/man1/probe-log.1.gz
    pages_in /usr/share/doc/probe; } | sort)" ]] &&
    pass "README, its pages, the rule example and manual pages are marked as documentation" ||
    fail "documentation files: $(rpm -qp --docfiles "$rpm" | tr '\n' ' ')"

  # One changelog text for both packages, each in its own form.
  if [[ -n $deb ]]; then
    if [[ $(rpm -qp --changelog "$rpm" | grep -v '^\*' | grep -v '^$') == \
      "$(zcat "$root/usr/share/doc/probe/changelog.gz" | sed -n 's/^  \* /- /p; s/^    /  /p')" ]]; then
      pass "the .rpm's changelog says what the .deb's says"
    else
      fail "the .rpm's changelog is not the .deb's:"
      diff <(rpm -qp --changelog "$rpm") <(zcat "$root/usr/share/doc/probe/changelog.gz") || true
    fi
  fi

  echo "== rpmlint"
  rpmlint_output=$(rpmlint -c "$tools/rpmlint.toml" "$rpm" 2>&1 || true)
  echo "$rpmlint_output"
  if grep -q ': E: ' <<<"$rpmlint_output" || ! grep -q ' 0 errors' <<<"$rpmlint_output"; then
    fail "rpmlint reports errors"
  else
    pass "rpmlint reports no errors"
  fi

  echo "== the .rpm unpacked"
  rpm_root=$scratch/rpm-root
  mkdir "$rpm_root"
  (cd "$rpm_root" && rpm2cpio "$rpm" | cpio -idm --quiet)
  cmp -s "$rpm_root/usr/share/licenses/probe/LICENSE" "$source_dir/LICENSE" &&
    pass "LICENSE is the licence" || fail "LICENSE is not the licence"
  links_resolve "the .rpm" "$rpm_root" "$rpm_root/usr/share/doc/probe/README.md"
  rule_example "the .rpm" "$rpm_root/usr/$rule_example" "$(rpm -qp --list "$rpm")"
  unattended "the .rpm" "$rpm_root" /usr
  exchange "probe from the .rpm as /usr/bin/probe" as_dev_ttyS3 "$rpm_root/usr/bin/probe"
fi

echo "== the .tar.gz: $tgz"
top=$(basename "$tgz" .tar.gz)
expect_files "the .tar.gz" "$({ printf '%s\n' "$top/bin/probe" "$top/share/doc/probe/LICENSE" \
  "$top/share/doc/probe/README.md" "$top/$rule_example" "$top/share/man/man1/probe.1.gz"
  pages_in "$top/share/doc/probe"; unattended_in "$top"; } | sort)" \
  "$(tar tzvf "$tgz" | awk '$1 !~ /^d/ {print $6}' | sort)"
tar xzf "$tgz" -C "$scratch"
links_resolve "the .tar.gz" "$scratch/$top" "$scratch/$top/share/doc/probe/README.md"
rule_example "the .tar.gz" "$scratch/$top/$rule_example" "$(tar tzf "$tgz")"
# Unpacked where it is meant to go, as doc/packages.md says.
tgz_root=$scratch/tgz-root
mkdir -p "$tgz_root/usr/local"
tar xzf "$tgz" -C "$tgz_root/usr/local" --strip-components=1
unattended "the .tar.gz in /usr/local" "$tgz_root" /usr/local
# man finds the page there from PATH alone, as doc/packages.md says.
found=$(as_installed "$tgz_root" /usr/local env -u MANPATH PATH=/usr/local/bin:/usr/bin:/bin man -w probe 2>&1 || true)
# (Debian's /usr/local/man is a link to share/man.)
[[ $(readlink -m "$found") == /usr/local/share/man/man1/probe.1.gz ]] &&
  pass "the .tar.gz in /usr/local: man -w probe finds $found" ||
  fail "the .tar.gz in /usr/local: man -w probe finds '$found', not /usr/local/share/man/man1/probe.1.gz"
unpacked=$scratch/$top/bin/probe
# A static one runs on any system of its processor, whatever its libraries.
if [[ $top == *-static ]]; then
  if readelf -l "$unpacked" | grep -q INTERP || readelf -d "$unpacked" | grep -q NEEDED; then
    fail "the .tar.gz's probe is named static but loads shared libraries"
  else
    pass "the .tar.gz's probe is static: it loads nothing"
  fi
fi
exchange "probe from the .tar.gz as bin/probe" as_dev_ttyS3 "$unpacked"

echo "== cmake --install --strip"
# At the prefix the build was configured with, which the units name, under
# DESTDIR, as a packager stages an install.
configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
destdir=$scratch/destdir
prefix=$destdir$configured_prefix
DESTDIR=$destdir cmake --install "$build" --strip >/dev/null
expect_files "the installed tree" "$({ printf '%s\n' bin/probe share/doc/probe/LICENSE \
  share/doc/probe/README.md "$rule_example" share/man/man1/probe.1.gz
  pages_in share/doc/probe; unattended_in .; } | sed 's|^\./||' | sort)" \
  "$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)"
unattended "the installed tree" "$destdir" "$configured_prefix"
links_resolve "the installed tree" "$prefix" "$prefix/share/doc/probe/README.md"
file "$prefix/bin/probe" | grep -q ', stripped' && pass "the installed probe is stripped" ||
  fail "the installed probe is not stripped"
exchange "the installed probe" as_dev_ttyS3 "$prefix/bin/probe"

if [[ -n $(setting CPACK_PROBE_WINDOWS_DIR) ]]; then
  expect_files "the build's Windows packages" "$(printf '%s\n' "probe-$version-windows-x86.zip" \
    "probe-$version-windows-x86_64.zip")" "$(for zip in "${zips[@]}"; do basename "$zip"; done)"
elif ((${#zips[@]} == 0)); then
  echo "== no Windows .zip in this build"
fi
for zip in "${zips[@]}"; do
  echo "== the .zip: $zip"
  top=$(basename "$zip" .zip)
  expect_files "the .zip" "$({ printf '%s\n' "$top/LICENSE.txt" "$top/README.txt" "$top/probe.exe"
    pages_in "$top/doc"; } | sort)" "$(unzip -Z1 "$zip" | grep -v '/$' | sort)"
  unzip -q "$zip" -d "$scratch/zip"
  links_resolve "the .zip" "$scratch/zip" "$scratch/zip/$top/README.txt" "$scratch/zip/$top/doc"
  # Its README is the Windows users' own, with nothing of Linux in it.
  readme=$scratch/zip/$top/README.txt
  linux=$(grep -inE '/dev/|/var/lock|stty|fuser|lsof|udev|apt-get|sudo|dialout|debian|linux' "$readme" || true)
  if [[ -n $linux ]]; then
    fail "the .zip's README.txt speaks of Linux: $(echo "$linux" | head -3 | tr -d '\r' | tr '\n' '|')"
  else
    pass "the .zip's README.txt has nothing of Linux in it"
  fi
  cmp -s "$readme" <(sed "s/@PROJECT_VERSION@/$version/; s/\$/\r/" "$source_dir/doc/windows-readme.txt") &&
    pass "the .zip's README.txt is doc/windows-readme.txt, for version $version" ||
    fail "the .zip's README.txt is not doc/windows-readme.txt"
  for document in README.txt LICENSE.txt "${pages[@]/#/doc/}"; do
    if [[ $(grep -c $'\r$' "$scratch/zip/$top/$document") -eq $(wc -l <"$scratch/zip/$top/$document") ]]; then
      pass "$document has Windows line ends"
    else
      fail "$document has lines without CR LF"
    fi
  done
  cmake -DBINARY="$scratch/zip/$top/probe.exe" -DVERSION="$version" \
    -P "$source_dir/tests/checks/check_version_resource.cmake" && pass "probe.exe carries version $version" ||
    fail "probe.exe's version resource"
  # Each .zip holds probe.exe for the Windows its name says, needing no DLL
  # beyond Windows' own.
  case $top in
  *-windows-x86_64) format=pei-x86-64 ;;
  *-windows-x86) format=pei-i386 ;;
  esac
  cmake -DOBJDUMP=objdump -DBINARY="$scratch/zip/$top/probe.exe" -DFORMAT="$format" \
    -P "$source_dir/tests/checks/check_windows_imports.cmake" &&
    pass "probe.exe is $format and needs only Windows' own DLLs" ||
    fail "probe.exe is not $format alone, or needs other DLLs"

  export WINEPREFIX=$scratch/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
  if [[ ! -d $WINEPREFIX ]] && ! timeout "$wine_within" wineboot --init >/dev/null 2>&1; then
    fail "wineboot --init did not make a Wine prefix within $wine_within s"
  fi
  line_end='\r\n'
  exchange "probe.exe from the .zip under Wine" \
    sh -c 'ln -sf "$terminal" "$WINEPREFIX/dosdevices/com4" && exec wine "$0"' \
    "$scratch/zip/$top/probe.exe"
done
if ((${#zips[@]})); then
  # Wine 10's wineserver --kill exits 1 when no server is left: no failure.
  timeout "$wine_within" wineserver --kill || (($? != 124)) ||
    fail "wineserver --kill did not end Wine's server within $wine_within s"
fi

echo
if ((failures)); then
  echo "packages: $failures check(s) failed"
  exit 1
fi
echo "packages: every check passed"
