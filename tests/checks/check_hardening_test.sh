#!/usr/bin/env bash
# The hardening check (tools/check-hardening.sh) shown failing: a small
# program (hardening_fixture.cpp) built with every hardening flag the
# program gets for one processor passes; built again without each property
# the check reads, it fails, and fails on that property alone.
#   check_hardening_test.sh CHECKER FIXTURE PROCESSOR COMPILER FLAG...
# PROCESSOR as CMake names it (x86_64, aarch64, arm, riscv64); FLAG... the
# hardened flags for it, FORTIFY and the link kind included
# (cmake/hardening.cmake).
set -euo pipefail
checker=$1 fixture=$2 processor=$3 compiler=$4
shift 4
hardened=("$@")
if ! command -v "$compiler" >/dev/null; then
  echo "no $compiler to build the $processor programs with (apt-get install g++-${compiler%-g++})"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Each row: its name, what the check must say in every FAIL line (empty: it
# must pass), then the flags that take the property away (given after the
# hardened ones, so they win).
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

failed=0
for row in "${rows[@]}"; do
  IFS='|' read -r name expected taken_away <<<"$row"
  read -ra extra <<<"$taken_away"
  [[ $name == static_pie ]] && extra=(-static-pie)
  folder=$scratch/$name
  mkdir "$folder"
  "$compiler" -O2 "${hardened[@]}" "${extra[@]}" -c "$fixture" -o "$folder/fixture.o"
  "$compiler" "${hardened[@]}" "${extra[@]}" "$folder/fixture.o" -o "$folder/program"
  status=0
  output=$(bash "$checker" --program "$folder/program" "$folder") || status=$?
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
  elif grep -vqF -- "$expected" <<<"$fails"; then
    echo "FAILED $name: built with ${extra[*]}, the check failed on another property than '$expected':"
    echo "$fails"
    failed=1
    continue
  fi
  echo "ok $name${expected:+: $(head -n 1 <<<"$fails")}"
done
exit "$failed"
