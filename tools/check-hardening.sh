#!/usr/bin/env bash
# Reads every shipped program as a distribution's security team would, from
# the binaries, and fails on any hardening missing (cmake/hardening.cmake
# says what is built in):
#   Linux: PIE (ELF type DYN, DF_1_PIE), or for a static program static-pie
#   where Debian 12's C library can make one (x86-64, arm64) and plain
#   static, said so, elsewhere; full RELRO (GNU_RELRO and BIND_NOW); a stack
#   that is not executable; the stack protector (__stack_chk_fail) and
#   FORTIFY at level 3 (the checked calls only level 3 makes here), read
#   from the dynamic symbols or, for a static program, whose symbols are
#   stripped with the C library inside, from the program's own objects;
#   stack-clash protection, read from the code (every stack allocation past
#   the guard page probed); x86-64's IBT and SHSTK and arm64's BTI and PAC
#   marks on the program's own objects (Debian 12's start files carry none,
#   so the linker drops them from every program it links there; the program
#   is named as carrying them where it does).
#   Windows: DYNAMIC_BASE, NX_COMPAT and, 64-bit, HIGH_ENTROPY_VA.
# readelf reads an ELF of any processor; objdump reads both Windows formats;
# each processor's own objdump disassembles its code.
#   check-hardening.sh PACKAGE_BUILD_DIR...   every package in each one's
#                                             packages/: .deb, .rpm, .tar.gz
#                                             and .zip
#   check-hardening.sh --program PROGRAM OBJECTS_DIR
#                                             one built program (a .exe:
#                                             Windows'), its objects the *.o
#                                             under OBJECTS_DIR
set -euo pipefail

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Each check says its verdict and returns it: fail returns 1, which the
# caller passes up (`|| bad=1`, then `return "$bad"`), so every function's
# status is its verdict and nothing rests on a counter a subshell (a pipe
# through sed, say) could hold and lose.
fail() {
  echo "FAIL: $*"
  return 1
}
pass() { echo "ok: $*"; }

# The marks each processor's objects must carry, as readelf -n words them.
declare -A object_marks=(
  [X86-64]="x86 feature: IBT, SHSTK"
  [AArch64]="AArch64 feature: BTI, PAC"
)
# Processors whose Debian 12 C library has rcrt1.o, so a static program is
# static-pie.
static_pie_machines=" X86-64 AArch64 "

# The checked calls that FORTIFY level 3 alone brings into this program, as
# found by building it at levels 2 and 3 and comparing: level 3 sizes a
# buffer known only at run time (__builtin_dynamic_object_size), which its
# reads of the reply and of lock files use. Level 2 makes the other checked
# calls too, so they cannot tell the levels apart.
fortify_3_calls="__read_chk"

# -fstack-clash-protection, read from its effect on the code: each stack
# allocation past the guard is probed page by page. Per processor: the
# disassembler, the guard in bytes, an extended regular expression matching
# a probe, as GCC emits them (x86-64: or of 0 at the stack pointer, of its
# quadword up to GCC 15, of its byte from GCC 16; ARM: a
# store of r0 through ip, set below sp; AArch64: a store of xzr at sp+1024,
# past the 1 KiB kept for calls). RISC-V: GCC 12 emits no probes there, and
# cmake/hardening.cmake leaves the flag out, so there is nothing to read.
declare -A disassemblers=(
  [X86-64]="objdump x86_64-linux-gnu-objdump"
  [AArch64]="aarch64-linux-gnu-objdump"
  [ARM]="arm-linux-gnueabihf-objdump arm-linux-gnueabi-objdump"
)
declare -A stack_guards=([X86-64]=4096 [AArch64]=65536 [ARM]=4096)
# Where a probed allocation never takes more than the guard in one step.
declare -A stack_steps=([X86-64]=yes [AArch64]=yes)
declare -A stack_probes=(
  [X86-64]='[[:space:]]or[bq]? +[$]0x0,[(]%rsp[)]'
  [AArch64]='[[:space:]]str[[:space:]]+xzr, [[]sp, #1024[]]'
  [ARM]='[[:space:]]str([.]w)?[[:space:]]+r0, [[]ip'
)

# The undefined symbols of OBJECTS (a file listing them, one a line).
undefined_in_objects() {
  xargs -r -a "$1" readelf -sW 2>/dev/null | awk '$7 == "UND" {print $8}' | sort -u
}

# The functions of a disassembly (objdump -d on standard input) that take
# more than GUARD bytes of stack, summed over their subtractions from the
# stack pointer (or any taken by a register: alloca, a VLA), with no probe
# (PROBE) among their instructions, or that take more than GUARD in one
# step where STEP_LIMIT is set (x86-64 and AArch64 probe page by page, so a
# step that large is never probed, which holds where a stripped program
# leaves objdump no function names). Prints "NAME (BYTES)" for each, then
# "probed N": how many functions probe.
unprobed_functions() {
  guard=$1 probe=$2 step_limit=$3 awk '
    function number(text, i, value) {
      if (text !~ /^0x/) return text + 0
      value = 0
      for (i = 3; i <= length(text); i++) value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
      return value
    }
    # The immediate of the first match of RE in the line ("#N", "$0xN").
    function immediate(re, text) {
      if (!match($0, re)) return 0
      text = substr($0, RSTART, RLENGTH)
      sub(/^[^#$]*[#$]/, "", text)
      sub(/[^0-9a-fx].*$/, "", text)
      return number(text)
    }
    function take(bytes) {
      taken += bytes
      if (step_limit && bytes > guard && bytes > too_big) too_big = bytes
    }
    # The register a mov, movk or movt sets, or a sub takes from sp ("x12").
    function register_in(re, text) {
      if (!match($0, re)) return ""
      text = substr($0, RSTART, RLENGTH)
      sub(/^.*, /, "", text); sub(/,.*$/, "", text)
      sub(/^[^,]*[[:space:]]/, "", text)
      return text
    }
    # A sub from sp by a register: a constant a mov put there, or else a
    # size known only at run time.
    function take_register(register) {
      if (register in constant) take(constant[register])
      else by_register = 1
    }
    function flush() {
      if (lines && too_big) print name " (" too_big " bytes in one step)"
      else if (lines && probed) probing++
      else if (lines && by_register) print name " (a size known at run time)"
      else if (lines && taken > guard) print name " (" taken " bytes)"
      name = ""; taken = 0; probed = 0; by_register = 0; too_big = 0; lines = 0
      for (register in constant) delete constant[register]
    }
    BEGIN { guard = ENVIRON["guard"] + 0; probe = ENVIRON["probe"]; step_limit = ENVIRON["step_limit"] != "" }
    /^[0-9a-f]+ <.*>:$/ { flush(); name = $2; gsub(/[<>:]/, "", name); next }
    /^ *[0-9a-f]+:/ { lines++ }
    $0 ~ probe { probed = 1 }
    # Constants put in registers (AArch64 and ARM frames too large for an
    # immediate); movk and movt make them larger than read here.
    /[[:space:]]mov(w|[.]w|z)?[[:space:]]+(x[0-9]+|ip|r[0-9]+), #(0x[0-9a-f]+|[0-9]+)([[:space:]]|$)/ {
      constant[register_in("mov[^[:space:]]*[[:space:]]+(x[0-9]+|ip|r[0-9]+),")] = immediate("#(0x[0-9a-f]+|[0-9]+)")
    }
    /[[:space:]]mov[kt][[:space:]]+(x[0-9]+|ip|r[0-9]+),/ {
      delete constant[register_in("mov[kt][[:space:]]+(x[0-9]+|ip|r[0-9]+),")]
    }
    # x86-64: sub $N,%rsp, or sub %REG,%rsp.
    /[[:space:]]sub +[$]0x[0-9a-f]+,%rsp/ { take(immediate("sub +[$]0x[0-9a-f]+")) }
    /[[:space:]]sub +%[a-z0-9]+,%rsp/ { by_register = 1 }
    # AArch64: sub sp, sp, #N, with lsl #12 for pages; or by a register.
    /[[:space:]]sub[[:space:]]+sp, sp, #[0-9a-fx]+, lsl #12/ { take(4096 * immediate("sp, sp, #[0-9a-fx]+")); next }
    /[[:space:]]sub[[:space:]]+sp, sp, x[0-9]+/ { take_register(register_in("sp, sp, x[0-9]+")) }
    # ARM and Thumb-2: sub(.w) sp, sp, #N or sub sp, #N; or by a register.
    /[[:space:]]sub(s|[.]w)?[[:space:]]+sp, (sp, )?#[0-9a-fx]+/ { take(immediate("sp, (sp, )?#[0-9a-fx]+")) }
    /[[:space:]]sub(s|[.]w)?[[:space:]]+sp, sp, (ip|r[0-9]+)/ { take_register(register_in("sp, sp, (ip|r[0-9]+)")) }
    END { flush(); print "probed " probing + 0 }'
}

# check_stack_clash WHAT MACHINE FILES...: FILES disassembled (the program,
# or its own objects for a static program, where the C library's code is
# not ours, and on ARM).
check_stack_clash() {
  local what=$1 machine=$2 tool found="" report unprobed probed
  shift 2
  if [[ -z ${stack_guards[$machine]:-} ]]; then
    echo "note: $what: stack-clash protection not read: GCC emits no probes for $machine"
    return 0
  fi
  for tool in ${disassemblers[$machine]}; do
    command -v "$tool" >/dev/null && found=$tool && break
  done
  [[ -n $found ]] ||
    fail "$what: stack-clash protection not read: no disassembler for $machine (${disassemblers[$machine]})" ||
    return 1
  report=$("$found" -d --no-show-raw-insn "$@" |
    unprobed_functions "${stack_guards[$machine]}" "${stack_probes[$machine]}" "${stack_steps[$machine]:-}")
  probed=$(sed -n 's/^probed //p' <<<"$report")
  unprobed=$(grep -v '^probed ' <<<"$report" | paste -sd, - | sed 's/,/, /g')
  if [[ -n $unprobed ]]; then
    fail "$what: no stack-clash protection: stack taken past the $((${stack_guards[$machine]} / 1024)) KiB guard unprobed in $unprobed"
  elif ((probed)); then
    pass "$what: stack-clash protection (stack probes, and no stack taken past the $((${stack_guards[$machine]} / 1024)) KiB guard unprobed)"
  else
    pass "$what: stack-clash protection: no function takes more than the $((${stack_guards[$machine]} / 1024)) KiB guard"
  fi
}

# check_elf WHAT PROGRAM OBJECTS: the Linux properties of PROGRAM, the
# program's own objects listed in the file OBJECTS. Returns 1 when any
# failed.
check_elf() {
  local what=$1 program=$2 objects=$3 bad=0
  local header dynamic segments machine type static=false symbols
  header=$(readelf -hW "$program")
  dynamic=$(readelf -dW "$program")
  segments=$(readelf -lW "$program")
  machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
  case $machine in
  *X86-64*) machine=X86-64 ;;
  AArch64) machine=AArch64 ;;
  ARM) machine=ARM ;;
  RISC-V) machine=RISC-V ;;
  esac
  type=$(sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p' <<<"$header")
  grep -q INTERP <<<"$segments" || static=true

  if ! $static; then
    if [[ $type == DYN ]] && grep -q 'FLAGS_1.*PIE' <<<"$dynamic"; then
      pass "$what: PIE"
    else
      fail "$what: not PIE (type $type, $(grep FLAGS_1 <<<"$dynamic" || echo no FLAGS_1))" || bad=1
    fi
  elif [[ $static_pie_machines == *" $machine "* ]]; then
    if [[ $type == DYN ]] && grep -q 'FLAGS_1.*PIE' <<<"$dynamic"; then
      pass "$what: static-pie"
    else
      fail "$what: not PIE: static but not static-pie (type $type, $(grep FLAGS_1 <<<"$dynamic" || echo no FLAGS_1))" || bad=1
    fi
  elif [[ $type == EXEC ]]; then
    pass "$what: plain static, at a fixed address (Debian 12's C library has no rcrt1.o for $machine)"
  else
    fail "$what: not PIE, nor plain static (type $type without an interpreter)" || bad=1
  fi
  if grep -q GNU_RELRO <<<"$segments"; then
    pass "$what: GNU_RELRO"
  else
    fail "$what: no GNU_RELRO" || bad=1
  fi
  if [[ $type == EXEC ]] && ! grep -q '(DYNAMIC)\|(FLAGS' <<<"$dynamic"; then
    pass "$what: no dynamic section, so nothing bound late (BIND_NOW does not apply)"
  elif grep -qE '\(FLAGS\).*BIND_NOW|\(BIND_NOW\)|FLAGS_1.* NOW' <<<"$dynamic"; then
    pass "$what: BIND_NOW"
  else
    fail "$what: no BIND_NOW: the GOT stays writable" || bad=1
  fi
  local stack
  stack=$(awk '$1 == "GNU_STACK" {print $7}' <<<"$segments")
  if [[ -n $stack && $stack != *E* ]]; then
    pass "$what: stack not executable ($stack)"
  else
    fail "$what: executable stack (${stack:-no GNU_STACK header})" || bad=1
  fi

  local from disassembled=("$program")
  if $static; then
    symbols=$(undefined_in_objects "$objects")
    from="its $(wc -l <"$objects") objects"
    mapfile -t disassembled <"$objects"
  else
    symbols=$(readelf --dyn-syms -W "$program" | awk '$7 == "UND" {print $8}' | sed 's/@.*//' | sort -u)
    from="its dynamic symbols"
  fi
  if grep -qx '__stack_chk_fail' <<<"$symbols"; then
    pass "$what: stack protector (__stack_chk_fail, in $from)"
  else
    fail "$what: no stack protector (no __stack_chk_fail in $from)" || bad=1
  fi
  local checked call missing=()
  checked=$(grep -E '^__[a-z0-9_]+_chk$' <<<"$symbols" | grep -vx '__stack_chk_fail' | tr '\n' ' ' || true)
  for call in $fortify_3_calls; do
    grep -qx "$call" <<<"$symbols" || missing+=("$call")
  done
  if [[ -z $checked ]]; then
    fail "$what: no FORTIFY (no __*_chk call in $from)" || bad=1
  elif ((${#missing[@]})); then
    fail "$what: FORTIFY below level 3 (${checked% }, in $from; no ${missing[*]}, which level 3 alone makes)" ||
      bad=1
  else
    pass "$what: FORTIFY level 3 (${checked% }, in $from)"
  fi
  # ARM's code is read from its objects: a stripped program has lost the
  # mapping symbols that tell Thumb code from ARM code.
  if [[ $machine == ARM ]] && ! $static; then
    mapfile -t disassembled <"$objects"
  fi
  if ((${#disassembled[@]})); then
    check_stack_clash "$what" "$machine" "${disassembled[@]}" || bad=1
  else
    fail "$what: stack-clash protection not read: no objects of the program" || bad=1
  fi

  local mark=${object_marks[$machine]:-}
  if [[ -n $mark ]]; then
    local unmarked=() object
    while IFS= read -r object; do
      readelf -nW "$object" | grep -qF "$mark" || unmarked+=("${object##*/}")
    done <"$objects"
    if [[ ! -s $objects ]]; then
      fail "$what: no objects of the program to read the ${mark#*: } marks from" || bad=1
    elif ((${#unmarked[@]})); then
      fail "$what: objects without '$mark': ${unmarked[*]}" || bad=1
    else
      pass "$what: every one of its $(wc -l <"$objects") objects carries ${mark#*: }"
    fi
    if readelf -nW "$program" | grep -qF "$mark"; then
      pass "$what: the program carries ${mark#*: }"
    else
      echo "note: $what: the program itself carries no ${mark#*: } mark: Debian 12's start files have none"
    fi
  fi
  return "$bad"
}

# check_pe WHAT PROGRAM: a Windows program's properties. Returns 1 when any
# failed.
check_pe() {
  local what=$1 headers wanted=(DYNAMIC_BASE NX_COMPAT) flag bad=0
  headers=$(objdump -p "$2")
  grep -q 'file format pei-x86-64' <<<"$headers" && wanted+=(HIGH_ENTROPY_VA)
  for flag in "${wanted[@]}"; do
    if grep -qx "[[:space:]]*$flag" <<<"$headers"; then
      pass "$what: $flag"
    else
      fail "$what: no $flag" || bad=1
    fi
  done
  return "$bad"
}

# objects_of BUILD: a file listing the program's own objects in BUILD's src/.
objects_of() {
  local list=$scratch/objects-$RANDOM
  find "$1" -name '*.o' | sort >"$list"
  echo "$list"
}

# check_build BUILD: every package in BUILD/packages. Returns 1 when any
# check failed.
check_build() {
  local build=$1 objects package root program found=0 bad=0
  objects=$(objects_of "$build/src")
  for package in "$build"/packages/*.{deb,rpm,tar.gz,zip}; do
    [[ -e $package ]] || continue
    found=$((found + 1))
    root=$scratch/root-$RANDOM
    mkdir "$root"
    case $package in
    *.deb) dpkg-deb -x "$package" "$root" ;;
    *.rpm) (cd "$root" && rpm2cpio "$package" | cpio -idm --quiet) ;;
    *.tar.gz) tar xzf "$package" -C "$root" ;;
    *.zip) unzip -q "$package" -d "$root" ;;
    esac
    echo "== ${package##*/}"
    local programs=0
    while IFS= read -r program; do
      programs=$((programs + 1))
      if [[ $program == *.exe ]]; then
        check_pe "${package##*/}: ${program#"$root"/}" "$program" || bad=1
      else
        check_elf "${package##*/}: ${program#"$root"/}" "$program" "$objects" || bad=1
      fi
    done < <(find "$root" -type f | sort | while IFS= read -r file; do
      [[ $file == *.exe || $(head -c 4 "$file" | od -An -c | tr -d ' ') == '177ELF' ]] && echo "$file"
    done)
    ((programs)) || fail "${package##*/}: no program in it" || bad=1
  done
  ((found)) || fail "$build: no package in $build/packages" || bad=1
  return "$bad"
}

status=0
if [[ ${1:-} == --program && $2 == *.exe ]]; then
  check_pe "${2##*/}" "$2" || status=1
elif [[ ${1:-} == --program ]]; then
  check_elf "${2##*/}" "$2" "$(objects_of "$3")" || status=1
else
  for build in "$@"; do
    check_build "$(readlink -f "$build")" || status=1
  done
fi

if ((status)); then
  echo "hardening: failed (the FAIL lines above)"
  exit 1
fi
echo "hardening: every check passed"
