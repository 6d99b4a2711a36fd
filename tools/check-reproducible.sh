#!/usr/bin/env bash
# Builds the packages twice from the commit checked out here, once from a
# clone whose files are older than the commit and once from a source tarball
# of it (git archive, as a release is unpacked), in folders of different
# names, some seconds apart, with
# umasks 022 and 002 and, run as root, the second as the user nobody, and
# compares every package and every program built, byte for byte. For each
# that differs it names what: the archive members whose time, owner or mode
# differ, a gzip header's time, probe.exe's link time, the sections of a
# program that differ, and a build folder found inside; diffoscope, where
# installed, then shows it in full.
#   check-reproducible.sh [WORKFLOW_PRESET [SECONDS_APART]]
# The preset is a package workflow (default: package); its packages are in
# build/PRESET/packages. SECONDS_APART defaults to 5.
# CXXFLAGS=-g in the environment checks a build with debug information.
set -euo pipefail
preset=${1:-package}
apart=${2:-5}
source_dir=$(dirname "$(dirname "$(readlink -f "$0")")")
commit=$(git -C "$source_dir" rev-parse HEAD)
if [[ -n $(git -C "$source_dir" status --porcelain --untracked-files=no) ]]; then
  echo "note: uncommitted changes are not built; this checks commit $commit"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Names of different lengths, so that a path kept also moves what follows it.
first=$scratch/clone
second=$scratch/unpacked-from-a-source-tarball
git clone --quiet --no-checkout "$source_dir" "$first"
git -C "$first" checkout --quiet --detach "$commit"
# As in a checkout long in use, whose files are older than its last commit.
find "$first" -path "$first/.git" -prune -o -exec touch -h -d 2000-01-01T00:00:00Z {} +
mkdir "$second"
git -C "$source_dir" archive --format=tar "$commit" | tar -x -C "$second"

# The second builder differs as builders do: another umask, and when this
# runs as root, another user.
second_builder=(sh -c 'umask 002 && exec "$@"' sh)
second_is="umask 002"
if ((EUID == 0)) && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
  chmod 755 "$scratch"
  mkdir "$scratch/home"
  chown -R nobody: "$second" "$scratch/home"
  second_builder=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups
                  env HOME="$scratch/home" "${second_builder[@]}")
  second_is="$second_is, as nobody"
fi

# build FOLDER WHO COMMAND...: the workflow in FOLDER, run by COMMAND.
build() {
  local folder=$1 who=$2
  shift 2
  echo "== building $preset in $folder ($who)"
  if ! (cd "$folder" && "$@" cmake --workflow --preset "$preset") >"$folder.log" 2>&1; then
    tail -20 "$folder.log"
    echo "the build in $folder failed"
    exit 1
  fi
  grep -m1 -o "Packaged files' time: .*" "$folder.log" || true
}
build "$first" "umask 022" sh -c 'umask 022 && exec "$@"' sh
sleep "$apart"
build "$second" "$second_is" "${second_builder[@]}"

# differ_lines WHAT FIRST_LISTING SECOND_LISTING: names the lines that differ,
# a few of each build's.
differ_lines() {
  local changes count
  changes=$(diff <(echo "$2") <(echo "$3") | grep '^[<>]' || true)
  [[ -z $changes ]] && return
  echo "$indent$1:"
  grep '^<' <<<"$changes" | head -6 | sed "s/^</$indent  first: /" || true
  grep '^>' <<<"$changes" | head -6 | sed "s/^>/$indent  second:/" || true
  count=$(grep -c . <<<"$changes")
  if ((count > 12)); then
    echo "$indent  (and more: $count lines differ)"
  fi
}

gzip_time() { od -An -tu4 -j4 -N4 "$1" | tr -d ' '; }
pe_link_time() {
  local header
  header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tu4 -j$((header + 8)) -N4 "$1" | tr -d ' '
}
when() { date -u -d "@$1" '+%F %T UTC'; }

# unpack KIND FILE FOLDER: the members of an archive, into FOLDER.
unpack() {
  mkdir -p "$3"
  case $1 in
  deb) (cd "$3" && ar x "$2") ;;
  tar) tar -xf "$2" -C "$3" ;;
  zip) unzip -q "$2" -d "$3" ;;
  rpm) (cd "$3" && rpm2cpio "$2" | cpio -idm --quiet) ;;
  esac
}

# listing KIND FILE: one line per member with its mode, owner, size and time.
listing() {
  case $1 in
  deb) ar tv "$2" ;;
  tar) tar -tv --full-time --numeric-owner -f "$2" ;;
  zip) zipinfo -l -T "$2" | sed '1,2d;$d'
       # Extra fields: Unix owners and further times.
       zipinfo -v "$2" | grep -A1 -E 'UID/GID|universal time' | grep -v '^--$' | paste -d ' ' - - |
         sed 's/^ *- A subfield with /extra field /; s/  */ /g' ;;
  rpm) rpm -qp --dump "$2"
       rpm -qp --qf 'build time %{BUILDTIME}, build host %{BUILDHOST}\n' "$2" ;;
  esac
}

# explain FIRST SECOND NAME: says why the two files differ, member by member.
explain() {
  local a=$1 b=$2 name=$3
  cmp -s "$a" "$b" && return
  echo "$indent$name differs ($(cmp "$a" "$b" | sed 's/.*differ: //' || true))"
  local outer=$indent
  indent="$indent  "
  if [[ $(head -c2 "$a" | od -An -tx1 | tr -d ' ') == 1f8b ]] && [[ $(gzip_time "$a") != $(gzip_time "$b") ]]; then
    echo "${indent}gzip header time: first $(when "$(gzip_time "$a")"), second $(when "$(gzip_time "$b")")"
  fi
  local kind=
  case $name in
  *.deb) kind=deb ;;
  *.tar.gz | *.tar.xz | *.tar) kind=tar ;;
  *.zip) kind=zip ;;
  *.rpm) kind=rpm ;;
  esac
  if [[ -n $kind ]]; then
    differ_lines "members' modes, owners, sizes or times" "$(listing $kind "$a")" "$(listing $kind "$b")"
    local here=$scratch/unpacked-$RANDOM$RANDOM
    unpack $kind "$a" "$here/a"
    unpack $kind "$b" "$here/b"
    differ_lines "member names" "$(cd "$here/a" && find . | sort)" "$(cd "$here/b" && find . | sort)"
    local member
    while IFS= read -r member; do
      if [[ -f $here/b/$member ]]; then
        explain "$here/a/$member" "$here/b/$member" "${member#./}"
      fi
    done < <(cd "$here/a" && find . -type f | sort)
  elif [[ $name == *.gz ]]; then
    local here=$scratch/uncompressed-$RANDOM$RANDOM
    mkdir "$here"
    zcat "$a" >"$here/a"
    zcat "$b" >"$here/b"
    explain "$here/a" "$here/b" "${name%.gz}, uncompressed"
  elif [[ $(head -c2 "$a") == MZ ]]; then
    local first_time second_time
    first_time=$(pe_link_time "$a")
    second_time=$(pe_link_time "$b")
    if [[ $first_time != "$second_time" ]]; then
      echo "${indent}PE header link time: first $(when "$first_time"), second $(when "$second_time")"
    fi
  elif [[ $(head -c4 "$a" | tail -c3) == ELF ]]; then
    local section sections=()
    while read -r section; do
      if ! cmp -s <(readelf -W -x "$section" "$a" 2>&1) <(readelf -W -x "$section" "$b" 2>&1); then
        sections+=("$section")
      fi
    done < <(readelf -SW "$a" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p' | grep -v '^NULL$')
    if ((${#sections[@]})); then
      echo "${indent}ELF sections that differ: ${sections[*]}"
    fi
  fi
  if grep -qaF "$first" "$a"; then
    echo "${indent}the first holds its build folder, $first"
  fi
  if grep -qaF "$second" "$b"; then
    echo "${indent}the second holds its build folder, $second"
  fi
  indent=$outer
}

failures=0
checked=0
compare() {
  local name=$1
  checked=$((checked + 1))
  indent="  "
  if cmp -s "$first/$name" "$second/$name"; then
    echo "same: $name"
  else
    failures=$((failures + 1))
    echo "DIFFERS: $name"
    explain "$first/$name" "$second/$name" "$(basename "$name")"
    if command -v diffoscope >/dev/null; then
      diffoscope --text - "$first/$name" "$second/$name" | head -60 || true
    fi
  fi
}

echo "== comparing"
built=build/$preset
# What each build made: its packages, and the programs as linked.
made() {
  (cd "$1" && find "$built/packages" -maxdepth 1 -type f &&
    find "$built" -path "*/_CPack_Packages" -prune -o -type f \( -name probe -o -name probe.exe \) -print) | sort
}
if [[ $(made "$first") != "$(made "$second")" ]]; then
  failures=$((failures + 1))
  echo "DIFFERS: the builds made other files"
  diff <(made "$first") <(made "$second") || true
fi
while IFS= read -r name; do
  compare "$name"
done < <(made "$first")
if ! compgen -G "$first/$built/packages/*" >/dev/null; then
  echo "no packages in $built/packages"
  exit 1
fi

echo
if ((failures)); then
  echo "reproducible: NO, $failures of $checked files differ"
  exit 1
fi
echo "reproducible: all $checked files the same, byte for byte"
