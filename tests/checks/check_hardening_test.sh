#!/usr/bin/env bash
# The hardening check (tools/check-hardening.sh) shown failing: a small
# program (hardening_fixture.cpp) built with every hardening flag the
# program gets for one system and processor passes; built again without
# each property the check reads, it fails, and fails on that property alone.
#   check_hardening_test.sh CHECKER FIXTURE SYSTEM PROCESSOR COMPILER FLAG...
# SYSTEM and PROCESSOR as CMake names them (Linux or Windows; x86_64,
# aarch64, arm, armv5te, riscv64, i686); FLAG... the hardened flags for
# them, FORTIFY and the link kind included (cmake/hardening.cmake).
set -euo pipefail
checker=$1 fixture=$2 system=$3 processor=$4 compiler=$5
shift 5
hardened=("$@")
if ! command -v "$compiler" >/dev/null; then
  case $compiler in
  *-w64-mingw32-g++-posix) package=g++-mingw-w64-${processor//_/-}-posix ;;
  *) base=${compiler##*/} && package=g++-${base%-g++} ;;
  esac
  echo "no $compiler to build the $system $processor programs with (apt-get install $package)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Each row: its name, what the check must say in a FAIL line (empty: it
# must pass), the flags that take the property away (given after the
# hardened ones, so they win), and what else it may fail on as a
# consequence (an extended regular expression; empty: nothing else).
if [[ $system == Windows ]]; then
  rows=(
    "hardened|"
    "no_nx_compat|no NX_COMPAT|-Wl,--disable-nxcompat"
  )
  # Without DYNAMIC_BASE the linker drops HIGH_ENTROPY_VA too.
  if [[ $processor == x86_64 ]]; then
    rows+=("no_dynamic_base|no DYNAMIC_BASE|-Wl,--disable-dynamicbase|no HIGH_ENTROPY_VA")
    rows+=("no_high_entropy_va|no HIGH_ENTROPY_VA|-Wl,--disable-high-entropy-va")
  else
    rows+=("no_dynamic_base|no DYNAMIC_BASE|-Wl,--disable-dynamicbase")
  fi
else
  rows=(
    "hardened|"
    "no_stack_protector|no stack protector|-fno-stack-protector"
    "no_fortify|no FORTIFY|-Wp,-U_FORTIFY_SOURCE"
    "fortify_level_2|FORTIFY below level 3|-Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=2"
    "no_pie|not PIE|-fno-PIE -no-pie"
    "shared_object_not_pie|not PIE|-no-pie -shared"
    "no_relro|no GNU_RELRO|-Wl,-z,norelro"
    "lazy_binding|no BIND_NOW|-Wl,-z,lazy"
    "executable_stack|executable stack|-Wl,-z,execstack"
  )
  case $processor in
  x86_64 | aarch64 | arm*) rows+=("no_stack_clash_protection|no stack-clash protection|-fno-stack-clash-protection") ;;
  esac
  case $processor in
  x86_64)
    rows+=("no_cet_marks|objects without 'x86 feature: IBT, SHSTK'|-fcf-protection=none")
    rows+=("static_pie|" "static_not_pie|static but not static-pie|-no-pie -static")
    ;;
  aarch64)
    rows+=("no_bti_pac_marks|objects without 'AArch64 feature: BTI, PAC'|-mbranch-protection=none")
    ;;
  esac
fi

failed=0
for row in "${rows[@]}"; do
  IFS='|' read -r name expected taken_away also <<<"$row"
  read -ra extra <<<"$taken_away"
  [[ $name == static_pie ]] && extra=(-static-pie)
  folder=$scratch/$name
  mkdir "$folder"
  "$compiler" -O2 "${hardened[@]}" "${extra[@]}" -c "$fixture" -o "$folder/fixture.o"
  program=$folder/program
  [[ $system == Windows ]] && program+=.exe
  "$compiler" "${hardened[@]}" "${extra[@]}" "$folder/fixture.o" -o "$program"
  status=0
  output=$(bash "$checker" --program "$program" "$folder") || status=$?
  fails=$(grep -E '^[[:space:]]*FAIL: ' <<<"$output" || true)
  if [[ -z $expected ]]; then
    if ((status != 0)) || [[ -n $fails ]] || [[ $output != *"hardening: every check passed" ]]; then
      echo "FAILED $name: the hardened program did not pass (status $status):"
      echo "$output"
      failed=1
      continue
    fi
  elif ((status != 1)) || [[ -z $fails ]]; then
    echo "FAILED $name: built with ${extra[*]}, the check passed it (status $status):"
    echo "$output"
    failed=1
    continue
  elif ! grep -qF -- "$expected" <<<"$fails" ||
    grep -vF -- "$expected" <<<"$fails" | grep -qvE -- "${also:-^$}"; then
    echo "FAILED $name: built with ${extra[*]}, the check did not fail on '$expected' alone:"
    echo "$fails"
    failed=1
    continue
  fi
  echo "ok $name${expected:+: $(head -n 1 <<<"$fails")}"
done
exit "$failed"
