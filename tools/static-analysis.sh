#!/usr/bin/env bash
# clang-tidy (.clang-tidy) and cppcheck over src/, tools/, bench/ and the VM
# tests' guest devices (tests/vm/devices, built for the guests outside this
# build, so given their flags here), clang-tidy over tests/ too, clang-format
# (.clang-format) over every C and C++ source, shellcheck over every shell
# script: all must be clean.
#   tools/static-analysis.sh [BUILD_DIR]   (default build/default, configured if needed)
#
# clang-tidy and clang-format are pinned to LLVM 19, which Debian 12 and 13
# both ship, so both releases give one verdict; another LLVM's checks and
# layout differ. cppcheck differs by release (2.10, 2.17, 2.22 on unstable):
# the sources are kept clean under each.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
clang_tidy=clang-tidy-19
clang_format=clang-format-19

missing=()
for tool in "$clang_tidy" "$clang_format" cppcheck shellcheck; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "static analysis: ${missing[*]} missing (apt-get install clang-tidy-19 clang-format-19 cppcheck shellcheck)"
  exit 1
fi
if [[ ! -f $build/compile_commands.json ]]; then
  cmake --preset default >/dev/null
fi

# The files: git's list in a checkout, the folders themselves in a tarball
# of the sources (where build trees are left out).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t tracked < <(git ls-files)
else
  mapfile -t tracked < <(find . -path ./build -prune -o -path ./.git -prune -o -type f -print |
    sed 's|^\./||' | sort)
fi
analysed=() chips=() devices_c=() c_sources=() formatted=() scripts=()
for file in "${tracked[@]}"; do
  case $file in
  tests/vm/devices/*.cpp) chips+=("$file") ;;
  tests/vm/devices/*.c) devices_c+=("$file") ;;
  # The tests too, but the VM tests' other sources (the guests') and the
  # Wine tests' (their own preset builds them; analysed below).
  tests/vm/* | tests/e2e/wine_e2e_test.cpp) ;;
  src/*.cpp | tools/*.cpp | tests/*.cpp) analysed+=("$file") ;;
  bench/*.c) c_sources+=("$file") ;;
  esac
  case $file in
  *.cpp | *.hpp | *.h | *.c) formatted+=("$file") ;;
  esac
  # A shell script by its name or by its first line.
  case $file in
  *.sh | *.bash) scripts+=("$file") ;;
  *) [[ -f $file ]] && head -n 1 "$file" | grep -qE '^#!.*[/ ](ba|da|busybox )?sh( |$)' &&
    scripts+=("$file") ;;
  esac
done

status=0
echo "clang-tidy: ${#analysed[@]} files"
# Findings go to standard output; standard error carries only clang-tidy's
# counts of suppressed warnings.
printf '%s\n' "${analysed[@]}" | xargs -P "$(nproc)" -n 1 "$clang_tidy" -p "$build" --quiet 2>/dev/null ||
  status=1
# The Wine tests' preset builds them: analysed here with the two names it
# defines.
"$clang_tidy" -p "$build" --quiet tests/e2e/wine_e2e_test.cpp '--extra-arg=-DWINE="wine"' \
  '--extra-arg=-DPROBE_EXE="probe.exe"' 2>/dev/null || status=1
echo "clang-tidy: ${#chips[@]} C++ and ${#devices_c[@]} C files of tests/vm/devices"
# As tests/vm/CMakeLists.txt builds them (the C ones in cc's own dialect, gnu17).
chip_flags=(-std=c++20 -pthread -Wall -Wextra -Wpedantic -Itests/vm/devices)
printf '%s\n' "${chips[@]}" | xargs -P "$(nproc)" -I{} "$clang_tidy" --quiet {} -- "${chip_flags[@]}" 2>/dev/null ||
  status=1
printf '%s\n' "${devices_c[@]}" | xargs -P "$(nproc)" -I{} "$clang_tidy" --quiet {} -- -std=gnu17 -Wall -Wextra -Wpedantic 2>/dev/null ||
  status=1
echo "clang-tidy: ${#c_sources[@]} files of bench"
# As bench/startup.py builds them: cc's own C dialect, warnings on.
printf '%s\n' "${c_sources[@]}" | xargs -P "$(nproc)" -I{} "$clang_tidy" --quiet {} -- -std=gnu17 -Wall -Wextra 2>/dev/null ||
  status=1

# Every branch is followed where cppcheck can be told to (2.11 and later);
# 2.10 follows them all without being asked.
cppcheck_flags=("--enable=warning,style,performance,portability" --error-exitcode=1 --inline-suppr
  --suppressions-list=.cppcheck-suppressions -q)
if cppcheck --help | grep -q -- --check-level; then
  cppcheck_flags+=(--check-level=exhaustive)
fi
echo "cppcheck $(cppcheck --version | sed 's/^Cppcheck //'): src tools"
cppcheck "${cppcheck_flags[@]}" --std=c++20 --language=c++ -I src src tools || status=1
# Each file in its own language, as it is built.
echo "cppcheck: tests/vm/devices"
cppcheck "${cppcheck_flags[@]}" --std=c++20 --std=c11 -I tests/vm/devices tests/vm/devices || status=1
echo "cppcheck: bench"
cppcheck "${cppcheck_flags[@]}" --std=c11 --language=c bench || status=1

echo "clang-format: ${#formatted[@]} files"
"$clang_format" --dry-run --Werror "${formatted[@]}" || status=1

# Scripts that name no shell, the guest's sourced ones, must say which
# (a "# shellcheck shell=sh" line); a shebang or that line decides how each
# is read, the guest's busybox scripts as sh.
echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p'): ${#scripts[@]} scripts"
findings=$(shellcheck -S warning -f gcc "${scripts[@]}" || true)
if [[ -n $findings ]]; then
  echo "$findings"
  # Each script with findings, its count and their codes: the list to fix.
  echo "shellcheck: findings in:"
  awk '{
    file = $0; sub(/:.*/, "", file)
    code = $NF; gsub(/[][]/, "", code)
    total[file]++; codes[file, code]++
    if (!((file, code) in order)) { order[file, code] = 1; list[file] = list[file] " " code }
  } END {
    for (file in total) {
      line = "  " file ": " total[file]; n = split(list[file], each, " ")
      for (i = 1; i <= n; i++) line = line (i == 1 ? " (" : ", ") each[i] " x" codes[file, each[i]]
      print line ")"
    }
  }' <<<"$findings" | sort
  status=1
fi

if ((status)); then
  echo "static analysis: findings above"
  exit 1
fi
echo "static analysis: clean"
